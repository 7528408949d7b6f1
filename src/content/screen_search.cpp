#include "content/screen_search.hpp"

#include <utility>

#include "api/listing.hpp"
#include "api/paging.hpp"
#include "content/endpoints.hpp"
#include "api/db_failure.hpp"
#include "host/pg/pool.hpp"
#include "host/query_string.hpp"

namespace tarnwick::content {

namespace {

constexpr std::string_view category_label = "SELECT display_name FROM zem_app_category WHERE id=$1 AND deleted=0";

}  // namespace

std::expected<ScreenPageQuery, http::Response> ScreenPageQuery::read(const http::ReadRequest& read) {
  const http::Request& request = read.request;
  http::QueryFields fields(request.target());
  return fields.finish(ScreenPageQuery{.paging = api::read_page_params(fields),
                                       .platform = fields.text("platform"),
                                       .name = fields.text("name"),
                                       .category_id = fields.text("categoryId"),
                                       .category_type = fields.int32("categoryType")},
                       request.version());
}

api::Reply screen_page(Context& ctx, const ScreenPageQuery& query, api::Anonymous) {
  const api::Page page = api::page_of(query.paging);

  // A category that is named but gone (or has no name) matches nothing.
  std::optional<std::string> label;
  if (const std::optional<std::int64_t> category = api::category_id_number(query.category_id)) {
    const auto label_params = pg::params(*category);
    const auto found = co_await ctx.pool->query(category_label, label_params);
    if (!found) co_return database_failure(found.error(), "读取分类失败");
    std::optional<std::string> display_name;
    if (found->rows() > 0) {
      auto text = found->optional_string(0, 0);
      if (!text) co_return database_failure(pg::Error::bad_value(text.error()), "读取分类失败");
      display_name = std::move(*text);
    }
    if (!display_name) co_return ApiResponse::ok(api::empty_paged_answer());
    label = std::move(display_name);
  }

  const auto filter = pg::params(query.platform, query.name, label, query.category_type);
  const auto answer =
      co_await api::paged_listing(ctx.pool, screen_search_count_sql, screen_search_page_sql, filter, page,
                                        api::FailureLog::with_statement, pg::Planning::per_run);
  co_return answer;
}

}  // namespace tarnwick::content
