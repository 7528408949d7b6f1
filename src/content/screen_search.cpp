#include "content/screen_search.hpp"

#include <utility>

#include "catalogue/listing.hpp"
#include "catalogue/paging.hpp"
#include "catalogue/query_records.hpp"
#include "content/endpoints.hpp"
#include "host/db_failure.hpp"
#include "host/pg/pool.hpp"
#include "host/query_string.hpp"

namespace tarnwick::content {

namespace {

constexpr std::string_view category_label = "SELECT display_name FROM zem_app_category WHERE id=$1 AND deleted=0";

}  // namespace

std::expected<ScreenPageQuery, http::Response> read_screen_page_query(const http::RequestContext& ctx) {
  http::QueryFields fields(ctx.request.target());
  return fields.finish(ScreenPageQuery{.paging = catalogue::read_page_params(fields),
                                       .platform = fields.text("platform"),
                                       .name = fields.text("name"),
                                       .category_id = fields.text("categoryId"),
                                       .category_type = fields.int32("categoryType")},
                       ctx.request.version());
}

boost::asio::awaitable<http::Response> screen_page(http::RequestContext& ctx) {
  const auto query = read_screen_page_query(ctx);
  if (!query) co_return query.error();
  const AppState& state = ctx.state;
  const catalogue::Page page = catalogue::page_of(query->paging);

  // A category that is named but gone (or has no name) matches nothing.
  std::optional<std::string> label;
  if (const std::optional<std::int64_t> category = catalogue::category_id_number(query->category_id)) {
    const auto label_params = pg::params(*category);
    const auto found = co_await state.pool->query(category_label, label_params);
    if (!found) co_return envelope_response(database_failure(found.error(), "读取分类失败"));
    std::optional<std::string> display_name;
    if (found->rows() > 0) {
      auto text = found->optional_string(0, 0);
      if (!text) co_return envelope_response(database_failure(pg::Error::bad_value(text.error()), "读取分类失败"));
      display_name = std::move(*text);
    }
    if (!display_name) co_return envelope_response(ApiResponse::ok(catalogue::empty_paged_answer()));
    label = std::move(display_name);
  }

  const auto filter = pg::params(query->platform, query->name, label, query->category_type);
  const auto answer =
      co_await catalogue::paged_listing(state.pool, screen_search_count_sql, screen_search_page_sql, filter, page,
                                        catalogue::FailureLog::with_statement, catalogue::Planning::plan_each_run);
  co_return envelope_response(answer);
}

}  // namespace tarnwick::content
