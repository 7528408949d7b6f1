#include "catalogue/query_records.hpp"

#include "host/query_string.hpp"

namespace tarnwick::catalogue {

std::expected<AppListQuery, http::Response> AppListQuery::read(const http::ReadRequest& read) {
  const http::Request& request = read.request;
  http::QueryFields fields(request.target());
  AppListQuery query;
  query.platform = fields.text("platform");
  query.type = fields.int32("type");
  return fields.finish(std::move(query), request.version());
}

std::expected<PageQuery, http::Response> PageQuery::read(const http::ReadRequest& read) {
  const http::Request& request = read.request;
  http::QueryFields fields(request.target());
  PageQuery query;
  query.paging = api::read_page_params(fields);
  query.platform = fields.text("platform");
  query.name = fields.text("name");
  query.description = fields.text("description");
  query.app_category = fields.text("appCategory");
  query.category_id = fields.text("categoryId");
  query.category_type = fields.int32("categoryType");
  query.type = fields.int32("type");
  return fields.finish(std::move(query), request.version());
}

std::expected<AppDetailsQuery, http::Response> AppDetailsQuery::read(const http::ReadRequest& read) {
  const http::Request& request = read.request;
  http::QueryFields fields(request.target());
  AppDetailsQuery query;
  query.app_id = fields.required_int64("appId");
  return fields.finish(query, request.version());
}

}  // namespace tarnwick::catalogue
