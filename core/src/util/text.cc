/*
 * Appends integers through a stack buffer and cuts templates at placeholders; `format` feeds the
 * returned rest into the next call.
 */
#include "util/text.h"

#include <charconv>

#include "panic.h"

namespace voq {
namespace text_detail {

void append_unsigned(std::string& out, uint64_t value) {
  // Twenty characters hold the largest uint64_t, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_signed(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string_view append_until_placeholder(std::string& out, std::string_view tmpl) {
  size_t pos = tmpl.find('{');
  while (pos != std::string_view::npos) {
    if (tmpl.substr(pos, 2) == "{}") {
      out += tmpl.substr(0, pos);
      return tmpl.substr(pos + 2);
    }
    if (tmpl.substr(pos, 4) == "{:?}") {
      out += tmpl.substr(0, pos);
      return tmpl.substr(pos + 4);
    }
    // Any other brace is literal text: "{x} {}" appends "{x} " whole.
    pos = tmpl.find('{', pos + 1);
  }
  panic("format: more arguments than placeholders");
}

}  // namespace text_detail
}  // namespace voq
