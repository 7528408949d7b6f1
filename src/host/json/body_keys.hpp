#pragma once
// Reading keys of free-form JSON request bodies.
//
// Handlers look keys up one at a time and by kind; a value of another kind
// reads as absent, never as an error. When the body is not an object every
// key is absent, and a key given twice counts with its last value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json/document.hpp"

namespace tarnwick::json {

// Only a JSON string counts; its decoded text.
std::optional<std::string> text_key(const View& body, std::string_view key);

// Only a number written without fraction or exponent that fits a signed
// 64-bit integer counts ("-0" is 0; 3.0, 1e3, "5" and 2^63 are absent).
std::optional<std::int64_t> integer_key(const View& body, std::string_view key);

// Any value counts, null included; its source text unchanged.
std::optional<std::string> json_key(const View& body, std::string_view key);

inline std::optional<std::string> text_key(const Document& body, std::string_view key) {
  return text_key(body.root(), key);
}
inline std::optional<std::int64_t> integer_key(const Document& body, std::string_view key) {
  return integer_key(body.root(), key);
}
inline std::optional<std::string> json_key(const Document& body, std::string_view key) {
  return json_key(body.root(), key);
}

// Narrow columns take the integer's low bits read as a two's-complement
// number of their width: 65537 → 1 (16-bit), 2^31 → -2^31 (32-bit).
constexpr std::int16_t low16(std::int64_t value) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(value)));
}
constexpr std::int32_t low32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace tarnwick::json
