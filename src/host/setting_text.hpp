#pragma once
// Text rules shared by the settings: UTF-8 validity, Unicode whitespace, the
// list syntax and whole-value decimal integers.

#include <concepts>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space characters at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Splits at every comma, semicolon and Unicode whitespace character; empty
// pieces are dropped, nothing else is touched, duplicates stay.
std::vector<std::string> split_setting_list(std::string_view text);

// The integer parser's messages, shown as the cause of a bad setting.
inline constexpr std::string_view integer_empty_text = "cannot parse integer from empty string";
inline constexpr std::string_view integer_invalid_digit_text = "invalid digit found in string";
inline constexpr std::string_view integer_too_large_text = "number too large to fit in target type";
inline constexpr std::string_view integer_too_small_text = "number too small to fit in target type";

// The whole text as a decimal integer: an optional "+" (or "-" for signed
// types) and digits, nothing trimmed. Digits are read left to right, so the
// first problem met is the one reported.
template <std::integral T>
std::expected<T, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(integer_empty_text));
  bool negative = false;
  if (text.front() == '+' || (std::numeric_limits<T>::is_signed && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string(integer_invalid_digit_text));
  }
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string(integer_invalid_digit_text));
    T digit = static_cast<T>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        return std::unexpected(std::string(integer_too_small_text));
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return std::unexpected(std::string(integer_too_large_text));
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

}  // namespace tarnwick
