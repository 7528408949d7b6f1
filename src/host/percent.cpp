/*
 * Decodes in one pass from left to right, so decoded bytes are not decoded again: "%2541" gives
 * "%41".
 */
#include "host/percent.hpp"

#include "host/hex.hpp"

namespace tarnwick::percent {

std::optional<std::string> decode(std::string_view text, Rules rules) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && rules.plus_is_space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    const int high = i + 2 < text.size() ? hex::digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex::digit_value(text[i + 2]) : -1;
    // When kept, only the "%" is copied and the next characters are read afresh: "%%41" gives
    // "%A".
    if (high < 0 || low < 0) {
      if (!rules.keep_bad_escapes) return std::nullopt;
      out.push_back(c);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string form_decode(std::string_view component) {
  // Dereferencing is sound because `decode` returns nullopt only when bad escapes are not kept.
  return *decode(component, {.plus_is_space = true, .keep_bad_escapes = true});
}

}  // namespace tarnwick::percent
