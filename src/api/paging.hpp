#pragma once
// Paging shared by every paged listing: `pageNo` and `pageSize` as the
// client sends them, the LIMIT/OFFSET they turn into, and the
// {"list","total"} answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/route_doc.hpp"
#include "host/query_string.hpp"

namespace tarnwick::api {

struct Page {
  std::int64_t size = 20;   // LIMIT
  std::int64_t offset = 0;  // OFFSET
};

// Size: absent → 20, below 1 → 1, above 100 → 100. Number: absent or ≤ 1 → 1.
// An offset past the signed 64-bit range becomes the largest offset, which
// is an empty page rather than a wrapped-around one.
Page page_of(std::optional<std::int64_t> page_no, std::optional<std::int64_t> page_size);

// The two paging keys of a paged listing's query record, as sent.
struct PageParams {
  std::optional<std::int64_t> page_no;    // `pageNo`
  std::optional<std::int64_t> page_size;  // `pageSize`
};

inline constexpr QueryParam page_no_param{.name = "pageNo", .type = QueryType::int64, .shared = "PageNo"};
inline constexpr QueryParam page_size_param{.name = "pageSize", .type = QueryType::int64, .shared = "PageSize"};

// Reads `pageNo` then `pageSize` into a record being read; a bad value is
// kept by `fields` as the record's failure.
PageParams read_page_params(http::QueryFields& fields);

inline Page page_of(const PageParams& params) { return page_of(params.page_no, params.page_size); }

// {"list":<list_json>,"total":<total>}; `list_json` is a JSON array.
std::string paged_answer(std::string_view list_json, std::int64_t total);

// `categoryId` of the listings is read as text so that a value that is not a
// whole decimal number filters nothing instead of rejecting the request:
// nullopt then, as when the key is absent.
std::optional<std::int64_t> category_id_number(const std::optional<std::string>& category_id);

// The paged answer of a listing that matched nothing.
inline std::string empty_paged_answer() { return paged_answer("[]", 0); }

}  // namespace tarnwick::api
