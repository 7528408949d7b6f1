#pragma once
// Removing characters at the ends of text. Every function returns a view into
// its argument.

#include <string_view>

namespace tarnwick::trim {

// Any of `chars` at both ends.
constexpr std::string_view both(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Any of `chars` at the end.
constexpr std::string_view trailing(std::string_view text, std::string_view chars) {
  const std::size_t last = text.find_last_not_of(chars);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// Spaces and tabs at both ends: the optional white space of HTTP header values.
constexpr std::string_view blanks(std::string_view text) { return both(text, " \t"); }

// Unicode White_Space at both ends. Bytes that are not UTF-8 are not white
// space and stop the trimming.
std::string_view unicode_white_space(std::string_view text);

}  // namespace tarnwick::trim
