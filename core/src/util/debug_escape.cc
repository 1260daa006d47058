#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"
#include "util/unicode_tables.h"

namespace voq {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `prefix{hex}` with lowercase digits and no leading zeros.
void append_hex_escape(std::string& out, std::string_view prefix, uint32_t value) {
  out += prefix;
  out += '{';
  int shift = 28;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
  out += '}';
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence at the start of `text`, which is not
// empty. Returns the sequence length and stores the code point, or returns 0
// when the lead byte does not start a well-formed sequence within `text`
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated).
size_t decode_utf8(std::string_view text, char32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t len;
  uint32_t value;
  uint32_t min_value;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, value = lead & 0x1F, min_value = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, value = lead & 0x0F, min_value = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, value = lead & 0x07, min_value = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (!is_continuation(byte(i))) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  cp = static_cast<char32_t>(value);
  return len;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  while (!utf8.empty()) {
    const char first = utf8.front();
    // Printable ASCII other than the two escaped characters goes straight out.
    if (first >= 0x20 && first < 0x7F && first != '"' && first != '\\') {
      out += first;
      utf8.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_utf8(utf8, cp);
    if (len == 0) {
      // A byte that is not part of well-formed UTF-8 is shown as its value;
      // decoding resumes at the next byte.
      append_hex_escape(out, "\\x", static_cast<unsigned char>(first));
      utf8.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (unicode_is_grapheme_extend(cp) || !unicode_is_printable(cp)) {
          append_hex_escape(out, "\\u", static_cast<uint32_t>(cp));
        } else {
          out.append(utf8.substr(0, len));
        }
    }
    utf8.remove_prefix(len);
  }
  out += '"';
}

}  // namespace voq
