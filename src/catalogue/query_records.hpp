/*
 * Describes the query strings of the app list, page and details endpoints as plain structs. Each
 * struct pairs its values with a `query_params` table of the keys and with a `read` that looks
 * them up by the names in the same constants. A text filter left absent is bound as NULL by the
 * listing handlers, which switches off its SQL condition. A new key needs a member, a table entry
 * and a line in `read`.
 */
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

// Keys more than one record reads.
inline constexpr api::QueryParam platform_param{.name = "platform", .shared = "Platform"};
// The readers choose the conversion themselves by calling `fields.int32`, so a change of `.type`
// here needs a change there too.
inline constexpr api::QueryParam list_type_param{.name = "type", .type = api::QueryType::int32, .shared = "ListType"};

// `/admin/app/list`.
struct AppListQuery {
  std::optional<std::string> platform;
  // Other numbers count as absent: for type=7 `list_scope` gives 1 to a signed-in caller and 0 to
  // an anonymous one.
  std::optional<std::int32_t> type;  // 1 own apps, 2 favourite apps

  static constexpr api::QueryParam query_params[] = {platform_param, list_type_param};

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
  // Kept as text so that a value that is no number drops the filter instead of failing the
  // request; `app_page` converts it when binding $5.
  std::optional<std::string> category_id;     // decimal text: category_id_number
  std::optional<std::int32_t> category_type;  // validated, not used
  std::optional<std::int32_t> type;

  // Bound into ILIKE '%'||$2||'%' without escaping, so a_c also finds "abc".
  static constexpr api::QueryParam name_param{
      .name = "name",
      .description = "Only apps whose name contains this text, ignoring case (% and _ act as wildcards)."};
  // Once this filter is sent, a row whose description is NULL drops out, because ILIKE on NULL is
  // not true.
  static constexpr api::QueryParam description_param{
      .name = "description", .description = "Only apps whose description contains this text, ignoring case."};
  static constexpr api::QueryParam app_category_param{
      .name = "appCategory", .description = "Only apps whose category text equals this text exactly."};
  // The test is jsonb containment of a number: 12 matches the list [3,12] but not ["12"], and a
  // NULL list counts as empty.
  static constexpr api::QueryParam category_id_param{
      .name = "categoryId",
      .description = "A decimal integer: only apps whose category id list contains it. A value that is not such "
                     "an integer is ignored (no filter)."};
  static constexpr api::QueryParam category_type_param{
      .name = "categoryType",
      .type = api::QueryType::int32,
      .description = "Accepted and checked as an integer, otherwise ignored."};
  static constexpr api::QueryParam query_params[] = {
      api::page_no_param,  api::page_size_param, platform_param,      name_param,     description_param,
      app_category_param,  category_id_param,    category_type_param, list_type_param};

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<PageQuery, http::Response> read(const http::ReadRequest& request);
};

// `/admin/app/get-app-details`.
struct AppDetailsQuery {
  std::int64_t app_id = 0;  // `appId`, required

  static constexpr api::QueryParam app_id_param{.name = "appId",
                                                .type = api::QueryType::int64,
                                                .required = true,
                                                .description = "The app whose versions are wanted."};
  static constexpr api::QueryParam query_params[] = {app_id_param};

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<AppDetailsQuery, http::Response> read(const http::ReadRequest& request);
};

}  // namespace tarnwick::catalogue
