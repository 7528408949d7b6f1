#include "host/framing.hpp"

namespace tarnwick::http {

bool has_ambiguous_framing(const bhttp::request_header<>& header) {
  const auto encodings = header.equal_range(bhttp::field::transfer_encoding);
  const auto lengths = header.equal_range(bhttp::field::content_length);
  const bool has_encoding = encodings.first != encodings.second;
  const bool has_length = lengths.first != lengths.second;
  if (has_encoding && has_length) return true;
  if (has_encoding) {
    if (std::next(encodings.first) != encodings.second) return true;
    if (encodings.first->value() != "chunked") return true;
  }
  if (has_length) {
    const auto first = lengths.first->value();
    for (auto it = lengths.first; it != lengths.second; ++it)
      if (it->value() != first) return true;
  }
  return false;
}

}  // namespace tarnwick::http
