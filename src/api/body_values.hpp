#pragma once
// JSON body keys turned into statement parameters. A JSON key binds its value
// as sent (a JSON null stays a JSON null, not SQL NULL); only an absent key
// binds NULL or the given default.

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/json/body_keys.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::api {

inline std::optional<pg::Jsonb> json_param(const json::View& body, std::string_view key) {
  auto value = json::json_key(body, key);
  if (!value) return std::nullopt;
  return pg::Jsonb{std::move(*value)};
}
inline std::optional<pg::Jsonb> json_param(const json::Document& body, std::string_view key) {
  return json_param(body.root(), key);
}

inline pg::Jsonb json_param_or_empty_array(const json::View& body, std::string_view key) {
  auto value = json::json_key(body, key);
  return pg::Jsonb{value ? std::move(*value) : std::string("[]")};
}
inline pg::Jsonb json_param_or_empty_array(const json::Document& body, std::string_view key) {
  return json_param_or_empty_array(body.root(), key);
}

// For the 16-bit `status` column: the integer's low 16 bits.
inline std::optional<std::int16_t> int16_param(const json::Document& body, std::string_view key) {
  const auto value = json::integer_key(body, key);
  if (!value) return std::nullopt;
  return json::low16(*value);
}

// For 32-bit columns such as `orders`: the integer's low 32 bits.
inline std::optional<std::int32_t> int32_param(const json::View& body, std::string_view key) {
  const auto value = json::integer_key(body, key);
  if (!value) return std::nullopt;
  return json::low32(*value);
}

}  // namespace tarnwick::api
