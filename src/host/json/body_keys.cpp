/*
 * Looks up one key through View::find, checks the kind of its value and returns an owned copy, so
 * results do not depend on the body's lifetime.
 */
#include "host/json/body_keys.hpp"

#include <charconv>

namespace tarnwick::json {

std::optional<std::string> text_key(const View& body, std::string_view key) {
  const std::optional<View> value = body.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->string_value();
}

std::optional<std::int64_t> integer_key(const View& body, std::string_view key) {
  const std::optional<View> value = body.find(key);
  if (!value || !value->is_number()) return std::nullopt;
  // Working from the source text avoids a detour through double, which would lose digits above
  // 2^53.
  const std::string_view text = value->raw();
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  // The reader has already checked the grammar: an optional '-' and digits.
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  // Overflow is reported through `error`, so 9223372036854775808 reads as absent instead of being
  // clamped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

std::optional<std::string> json_key(const View& body, std::string_view key) {
  const std::optional<View> value = body.find(key);
  if (!value) return std::nullopt;
  return std::string(value->raw());
}

}  // namespace tarnwick::json
