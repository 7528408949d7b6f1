#pragma once
// The query records of the catalogue endpoints. Each reader takes the
// request's query string by the common rules (host/query_string.hpp) and
// yields the record or the plain-text 400 that ends the request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "catalogue/paging.hpp"
#include "host/http_types.hpp"

namespace tarnwick::catalogue {

// `/admin/app/list`.
struct AppListQuery {
  std::optional<std::string> platform;
  std::optional<std::int32_t> type;  // 1 own apps, 2 favourite apps
};

// `/admin/app/page`.
struct PageQuery {
  PageParams paging;  // `pageNo`, `pageSize`
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> app_category;
  std::optional<std::string> category_id;     // decimal text: category_id_number
  std::optional<std::int32_t> category_type;  // validated, not used
  std::optional<std::int32_t> type;
};

// `/admin/app/get-app-details`.
struct AppDetailsQuery {
  std::int64_t app_id = 0;  // `appId`, required
};

// `categoryId` is read as text so that a value that is not a whole decimal
// number filters nothing instead of rejecting the request: nullopt then, as
// when the key is absent.
std::optional<std::int64_t> category_id_number(const std::optional<std::string>& category_id);

std::expected<AppListQuery, http::Response> read_app_list_query(const http::Request& request);
std::expected<PageQuery, http::Response> read_page_query(const http::Request& request);
std::expected<AppDetailsQuery, http::Response> read_app_details_query(const http::Request& request);

}  // namespace tarnwick::catalogue
