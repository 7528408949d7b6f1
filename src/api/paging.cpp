/*
 * Turns a listing's optional paging keys into bounds for its query, and wraps the finished list
 * and its total in one JSON object.
 */
#include "api/paging.hpp"

#include "host/decimal.hpp"

#include <limits>

namespace tarnwick::api {

Page page_of(std::optional<std::int64_t> page_no, std::optional<std::int64_t> page_size) {
  Page page;
  if (page_size) page.size = *page_size < 1 ? 1 : (*page_size > 100 ? 100 : *page_size);
  const std::int64_t number = (!page_no || *page_no <= 1) ? 1 : *page_no;
  std::int64_t offset = 0;
  // Page 3 of size 20 gives 20 * 2 = 40. Both factors are non-negative here, so an overflow can
  // only be upward and the maximum is the right clamp.
  if (__builtin_mul_overflow(page.size, number - 1, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  page.offset = offset;
  return page;
}

PageParams read_page_params(http::QueryFields& fields) {
  PageParams params;
  params.page_no = fields.int64(page_no_param.name);
  params.page_size = fields.int64(page_size_param.name);
  return params;
}

std::string paged_answer(std::string_view list_json, std::int64_t total) {
  std::string out;
  // The fixed text takes 18 characters, leaving 14 for the total's digits; a longer total just
  // makes the string grow.
  out.reserve(list_json.size() + 32);
  out += "{\"list\":";
  out += list_json;
  out += ",\"total\":";
  out += std::to_string(total);
  out += '}';
  return out;
}

std::optional<std::int64_t> category_id_number(const std::optional<std::string>& category_id) {
  if (!category_id) return std::nullopt;
  const auto number = decimal::parse<std::int64_t>(*category_id);
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace tarnwick::api
