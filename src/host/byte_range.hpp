#pragma once
// The single byte range a file answer honours from a Range header.

#include <cstdint>
#include <string_view>

namespace tarnwick::http {

enum class RangeOutcome {
  whole,          // no usable range: answer the whole file (200)
  partial,        // answer `first`..`last` (206)
  unsatisfiable,  // a well-formed range that misses the file (416)
};

struct RangeDecision {
  RangeOutcome outcome = RangeOutcome::whole;
  std::uint64_t first = 0;  // inclusive
  std::uint64_t last = 0;   // inclusive
};

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n" against a file of `size` bytes.
// A header in another unit or with bad syntax is ignored (whole file), and so
// is a list of several ranges: serving the whole file is always a valid answer
// to it and spares the multipart form.
RangeDecision decide_byte_range(std::string_view header, std::uint64_t size);

}  // namespace tarnwick::http
