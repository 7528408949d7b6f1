#include "host/setting_text.hpp"

#include <cstdint>
#include <optional>

namespace tarnwick {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One code point of well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), or nullopt.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_list_separator(char32_t c) { return c == ',' || c == ';' || is_unicode_whitespace(c); }

// Walks the text code point by code point; an invalid byte counts as a
// one-byte non-separator so that callers never loop forever.
Decoded next_code_point(std::string_view text, std::size_t pos) {
  if (auto decoded = decode_at(text, pos)) return *decoded;
  return Decoded{0xFFFD, 1};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = decode_at(text, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = next_code_point(text, begin);
    if (!is_unicode_whitespace(decoded.code_point)) break;
    begin += decoded.length;
  }
  // The end is found by walking forwards too: the last non-whitespace code
  // point decides where the kept text stops.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto decoded = next_code_point(text, pos);
    pos += decoded.length;
    if (!is_unicode_whitespace(decoded.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_setting_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = next_code_point(text, pos);
    if (is_list_separator(decoded.code_point)) {
      if (pos > start) pieces.emplace_back(text.substr(start, pos - start));
      start = pos + decoded.length;
    }
    pos += decoded.length;
  }
  if (text.size() > start) pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace tarnwick
