#include "host/trim.hpp"

#include "host/utf8.hpp"

namespace tarnwick::trim {

std::string_view unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = utf8::decode(text.substr(begin));
    if (!decoded || !utf8::is_white_space(decoded->value)) break;
    begin += decoded->length;
  }
  // The end is found walking forwards too: after the last code point that is
  // not white space, an ill-formed byte counting as one.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const auto decoded = utf8::decode(text.substr(pos));
    pos += decoded ? decoded->length : 1;
    if (!decoded || !utf8::is_white_space(decoded->value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarnwick::trim
