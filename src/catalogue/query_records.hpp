#pragma once
// The query records of the catalogue endpoints. Each reader takes the
// request's query string by the common rules (host/query_string.hpp) and
// yields the record or the plain-text 400 that ends the request; none reads
// a body.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/paging.hpp"
#include "host/exchange.hpp"

namespace tarnwick::catalogue {

// `/admin/app/list`.
struct AppListQuery {
  std::optional<std::string> platform;
  std::optional<std::int32_t> type;  // 1 own apps, 2 favourite apps

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<AppListQuery, http::Response> read(const http::ReadRequest& request);
};

// `/admin/app/page`.
struct PageQuery {
  api::PageParams paging;  // `pageNo`, `pageSize`
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> app_category;
  std::optional<std::string> category_id;     // decimal text: category_id_number
  std::optional<std::int32_t> category_type;  // validated, not used
  std::optional<std::int32_t> type;

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<PageQuery, http::Response> read(const http::ReadRequest& request);
};

// `/admin/app/get-app-details`.
struct AppDetailsQuery {
  std::int64_t app_id = 0;  // `appId`, required

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<AppDetailsQuery, http::Response> read(const http::ReadRequest& request);
};

}  // namespace tarnwick::catalogue
