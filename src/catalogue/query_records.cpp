/*
 * Turns the query string of a catalogue request into a typed record. Each reader opens one
 * `QueryFields` over the request target, takes its keys from it and hands the filled record to
 * `finish`, which gives back the record or the 400. Bad input shows only in that result, so a
 * reader must not act on a field before it.
 */
#include "catalogue/query_records.hpp"

#include "host/query_string.hpp"

namespace tarnwick::catalogue {

std::expected<AppListQuery, http::Response> AppListQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(AppListQuery{.platform = fields.text("platform"), .type = fields.int32("type")},
                       read.request.version());
}

std::expected<PageQuery, http::Response> PageQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  // `categoryId` is taken as text, so `categoryId=abc` gets past this reader, while
  // `categoryType=abc` does not.
  return fields.finish(PageQuery{.paging = api::read_page_params(fields),
                                 .platform = fields.text("platform"),
                                 .name = fields.text("name"),
                                 .description = fields.text("description"),
                                 .app_category = fields.text("appCategory"),
                                 .category_id = fields.text("categoryId"),
                                 .category_type = fields.int32("categoryType"),
                                 .type = fields.int32("type")},
                       read.request.version());
}

std::expected<AppDetailsQuery, http::Response> AppDetailsQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(AppDetailsQuery{.app_id = fields.required_int64("appId")}, read.request.version());
}

}  // namespace tarnwick::catalogue
