// Message formatting: fixed templates with `{}` placeholders.
//
// Every placeholder is replaced, in order, by the display form of the next
// argument: integers in decimal, strings as they are, ranges as begin..end,
// lists as "[a, b]", and any type with an ADL-visible
// `void display_to(std::string&, const T&)` by that function. "{:?}" is
// accepted as a synonym of "{}" (lists print the same in both forms).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace voq {

struct Range;

namespace text_detail {

void append_unsigned(std::string& out, uint64_t value);
void append_signed(std::string& out, int64_t value);

template <class T>
concept HasDisplayTo = requires(std::string& out, const T& value) { display_to(out, value); };

template <class T>
concept SpanLike = requires(const T& value) { std::span{value.data(), value.size()}; } &&
                   !std::convertible_to<T, std::string_view>;

}  // namespace text_detail

template <class T>
void append_display(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    text_detail::append_signed(out, static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<U>) {
    text_detail::append_unsigned(out, static_cast<uint64_t>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (text_detail::HasDisplayTo<U>) {
    display_to(out, value);
  } else if constexpr (text_detail::SpanLike<U>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      append_display(out, item);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "no display form for this type");
  }
}

namespace text_detail {
// Appends `tmpl` up to its next placeholder and returns the rest after it.
std::string_view append_until_placeholder(std::string& out, std::string_view tmpl);
}  // namespace text_detail

template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  ((tmpl = text_detail::append_until_placeholder(out, tmpl), append_display(out, args)), ...);
  out += tmpl;
  return out;
}

// Appends `utf8` in double quotes with the debug escapes of field names and
// messages: \" \\ \n \r \t \0, and \u{hex} for any other non-printable or
// grapheme-extending code point. Invalid UTF-8 bytes are escaped as \x{hex}.
void append_debug_quoted(std::string& out, std::string_view utf8);

}  // namespace voq
