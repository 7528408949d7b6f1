/*
 * Cuts a list setting into its entries, decoding one code point at a time so that multi-byte white
 * space separates too.
 */
#include "host/setting_text.hpp"

#include "host/utf8.hpp"

namespace tarnwick {

std::vector<std::string> split_setting_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // An ill-formed byte is a one-byte piece of text, never a separator.
    const auto decoded = utf8::decode(text.substr(pos));
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && (decoded->value == ',' || decoded->value == ';' || utf8::is_white_space(decoded->value))) {
      // Neighbouring separators add no piece: in "a, b" the space is found with start already at
      // its position.
      if (pos > start) pieces.emplace_back(text.substr(start, pos - start));
      start = pos + length;
    }
    pos += length;
  }
  if (text.size() > start) pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace tarnwick
