#pragma once
// Whole-text decimal integers, with the messages common integer parsers use
// ("invalid digit found in string"), which settings and query strings show.

#include <concepts>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace tarnwick::decimal {

// An optional "+" (or "-" for signed types) and one or more ASCII digits,
// nothing trimmed. Digits are read left to right, so the first problem met is
// the one reported.
template <std::integral T>
std::expected<T, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || (std::numeric_limits<T>::is_signed && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

}  // namespace tarnwick::decimal
