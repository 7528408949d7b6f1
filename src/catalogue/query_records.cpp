#include "catalogue/query_records.hpp"

#include "host/query_string.hpp"
#include "host/setting_text.hpp"

namespace tarnwick::catalogue {

std::optional<std::int64_t> category_id_number(const std::optional<std::string>& category_id) {
  if (!category_id) return std::nullopt;
  const auto number = parse_decimal<std::int64_t>(*category_id);
  if (!number) return std::nullopt;
  return *number;
}

std::expected<AppListQuery, http::Response> read_app_list_query(const http::Request& request) {
  http::QueryFields fields(request.target());
  AppListQuery query;
  query.platform = fields.text("platform");
  query.type = fields.int32("type");
  return fields.finish(std::move(query), request.version());
}

std::expected<PageQuery, http::Response> read_page_query(const http::Request& request) {
  http::QueryFields fields(request.target());
  PageQuery query;
  query.paging = read_page_params(fields);
  query.platform = fields.text("platform");
  query.name = fields.text("name");
  query.description = fields.text("description");
  query.app_category = fields.text("appCategory");
  query.category_id = fields.text("categoryId");
  query.category_type = fields.int32("categoryType");
  query.type = fields.int32("type");
  return fields.finish(std::move(query), request.version());
}

std::expected<AppDetailsQuery, http::Response> read_app_details_query(const http::Request& request) {
  http::QueryFields fields(request.target());
  AppDetailsQuery query;
  query.app_id = fields.required_int64("appId");
  return fields.finish(query, request.version());
}

}  // namespace tarnwick::catalogue
