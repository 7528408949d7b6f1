/*
 * Turns a request's query string into typed records. Each reader wraps the request target in a
 * `QueryFields`, pulls out the keys its endpoint knows, and hands the filled record to `finish`,
 * which gives back either that record or the response that ends the request.
 */
#include "catalogue/query_records.hpp"

#include "host/query_string.hpp"

namespace tarnwick::catalogue {

std::expected<AppListQuery, http::Response> AppListQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(
      AppListQuery{.platform = fields.text(platform_param.name), .type = fields.int32(list_type_param.name)},
                       read.request.version());
}

// Designated initializers must follow the member order of `PageQuery`, and a braced list is
// evaluated left to right, so the keys are read in that order before `finish` runs.
std::expected<PageQuery, http::Response> PageQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(PageQuery{.paging = api::read_page_params(fields),
                                 .platform = fields.text(platform_param.name),
                                 .name = fields.text(name_param.name),
                                 .description = fields.text(description_param.name),
                                 .app_category = fields.text(app_category_param.name),
                                 .category_id = fields.text(category_id_param.name),
                                 .category_type = fields.int32(category_type_param.name),
                                 .type = fields.int32(list_type_param.name)},
                       read.request.version());
}

std::expected<AppDetailsQuery, http::Response> AppDetailsQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(AppDetailsQuery{.app_id = fields.required_int64(app_id_param.name)}, read.request.version());
}

}  // namespace tarnwick::catalogue
