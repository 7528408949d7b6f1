#pragma once
// Paging shared by every paged listing: `pageNo` and `pageSize` as the
// client sends them, the LIMIT/OFFSET they turn into, and the
// {"list","total"} answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::catalogue {

struct Page {
  std::int64_t size = 20;   // LIMIT
  std::int64_t offset = 0;  // OFFSET
};

// Size: absent → 20, below 1 → 1, above 100 → 100. Number: absent or ≤ 1 → 1.
// An offset past the signed 64-bit range becomes the largest offset, which
// is an empty page rather than a wrapped-around one.
Page page_of(std::optional<std::int64_t> page_no, std::optional<std::int64_t> page_size);

// {"list":<list_json>,"total":<total>}; `list_json` is a JSON array.
std::string paged_answer(std::string_view list_json, std::int64_t total);

}  // namespace tarnwick::catalogue
