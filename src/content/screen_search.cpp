#include "content/screen_search.hpp"

#include <utility>

#include "catalogue/paging.hpp"
#include "content/endpoints.hpp"
#include "host/db_failure.hpp"
#include "host/pg/json_rows.hpp"
#include "host/pg/pool.hpp"
#include "host/query_string.hpp"
#include "host/setting_text.hpp"

namespace tarnwick::content {

namespace {

constexpr std::string_view category_label = "SELECT display_name FROM zem_app_category WHERE id=$1 AND deleted=0";

std::string concatenate(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

// A category id that is not a whole decimal number is no category at all.
std::optional<std::int64_t> category_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto number = parse_decimal<std::int64_t>(*text);
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace

std::expected<ScreenPageQuery, http::Response> read_screen_page_query(const http::RequestContext& ctx) {
  http::QueryFields fields(ctx.request.target());
  return fields.finish(ScreenPageQuery{.page_no = fields.int64("pageNo"),
                                       .page_size = fields.int64("pageSize"),
                                       .platform = fields.text("platform"),
                                       .name = fields.text("name"),
                                       .category_id = fields.text("categoryId"),
                                       .category_type = fields.int32("categoryType")},
                       ctx.request.version());
}

std::string_view screen_search_count_statement() {
  static const std::string statement =
      concatenate({"SELECT COUNT(*) ", screen_search_join, " WHERE ", screen_search_filter});
  return statement;
}

std::string_view screen_search_page_statement() {
  static const std::string statement =
      concatenate({screen_search_head, screen_search_join, " WHERE ", screen_search_filter,
                   " ORDER BY s.create_time DESC LIMIT $5 OFFSET $6"});
  return statement;
}

boost::asio::awaitable<http::Response> screen_page(http::RequestContext& ctx) {
  const auto query = read_screen_page_query(ctx);
  if (!query) co_return query.error();
  const AppState& state = ctx.state;
  const catalogue::Page page = catalogue::page_of(query->page_no, query->page_size);

  // A category that is named but gone (or has no name) matches nothing.
  std::optional<std::string> label;
  if (const std::optional<std::int64_t> category = category_number(query->category_id)) {
    const auto label_params = pg::params(*category);
    const auto found = co_await state.pool->query(category_label, label_params);
    if (!found) co_return envelope_response(database_failure(found.error(), "读取分类失败"));
    std::optional<std::string> display_name;
    if (found->rows() > 0) {
      auto text = found->optional_string(0, 0);
      if (!text) co_return envelope_response(database_failure(pg::Error{.message = text.error()}, "读取分类失败"));
      display_name = std::move(*text);
    }
    if (!display_name) co_return envelope_response(ApiResponse::ok(catalogue::paged_answer("[]", 0)));
    label = std::move(display_name);
  }

  const std::string_view count_sql = screen_search_count_statement();
  const auto count_params = pg::params(query->platform, query->name, label, query->category_type);
  const auto counted = co_await state.pool->query(count_sql, count_params);
  if (!counted) co_return envelope_response(database_failure_with_sql(counted.error(), count_sql));
  const auto total = counted->int64(0, 0);
  if (!total) co_return envelope_response(database_failure_with_sql(pg::Error{.message = total.error()}, count_sql));

  const std::string_view page_sql = screen_search_page_statement();
  const auto page_params =
      pg::params(query->platform, query->name, label, query->category_type, page.size, page.offset);
  const auto hits = co_await state.pool->query(page_sql, page_params);
  if (!hits) co_return envelope_response(database_failure_with_sql(hits.error(), page_sql));
  const auto list = pg::json_array_of_rows(*hits);
  if (!list) co_return envelope_response(database_failure_with_sql(pg::Error{.message = list.error()}, page_sql));

  co_return envelope_response(ApiResponse::ok(catalogue::paged_answer(*list, *total)));
}

}  // namespace tarnwick::content
