#pragma once
// UTF-8 as the service accepts it: well-formed sequences only — no overlong
// forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

// Length of the sequence that starts `text` (1 to 4), or 0 when it is
// malformed, overlong, a surrogate, beyond U+10FFFF or cut short, and for
// empty text.
std::size_t sequence_length(std::string_view text);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken
};

// The code point that starts `text`; nullopt where sequence_length is 0.
std::optional<CodePoint> decode(std::string_view text);

bool is_valid(std::string_view text);

// Appends the encoding of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

// The text with every maximal ill-formed subsequence replaced by one U+FFFD,
// the way browsers decode.
std::string replace_invalid(std::string_view bytes);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace tarnwick::utf8
