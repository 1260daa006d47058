#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/text.h"

namespace voq {
namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "prefix:";
  append_debug_quoted(out, text);
  return out.substr(7);
}

TEST(DebugQuoted, EscapesSpecialNonPrintableAndCombiningCharacters) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 'single' ~", R"("plain text 'single' ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\0end"sv, R"("\n\r\t\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0085\u00a0\u00ad", R"("\u{85}\u{a0}\u{ad}")"},           // C1 control, Zs, Cf
      {"\u00e9\u4e2d\U0001F600 ", "\"\u00e9\u4e2d\U0001F600 \""},  // printable, kept as is
      {"e\u0301\u20dd", R"("e\u{301}\u{20dd}")"},                  // Mn and Me
      {"\u09be\u200c\uff9e\U000E0041", R"("\u{9be}\u{200c}\u{ff9e}\u{e0041}")"},  // other extend
      {"\u200b\u2028\u3000\ue000", R"("\u{200b}\u{2028}\u{3000}\u{e000}")"},
      {"\U0010FFFF\U000E0001", R"("\u{10ffff}\u{e0001}")"},  // unassigned, tag
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.expected) << c.expected;
}

TEST(DebugQuoted, ShowsBytesOfMalformedUtf8AndNeverReadsPastTheEnd) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\xff", R"("\x{ff}")"},
      {"a\x80z", R"("a\x{80}z")"},                            // stray continuation
      {"\xc0\x80", R"("\x{c0}\x{80}")"},                      // overlong NUL
      {"\xe0\x9f\xbf", R"("\x{e0}\x{9f}\x{bf}")"},            // overlong 3-byte form
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")"},  // beyond U+10FFFF
      {"\xe2\x82x", R"("\x{e2}\x{82}x")"},                    // interrupted
      {"\xf0\x9f\x98", R"("\x{f0}\x{9f}\x{98}")"},            // truncated at the end
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.expected) << c.expected;

  // The bytes after the view would complete the sequence; they are not used.
  const std::string euro = "\xe2\x82\xac";
  EXPECT_EQ(debug_quoted(std::string_view(euro).substr(0, 2)), R"("\x{e2}\x{82}")");
  EXPECT_EQ(debug_quoted(euro), "\"\xe2\x82\xac\"");
}

}  // namespace
}  // namespace voq
