#include "content/screen_search.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/listing.hpp"
#include "api/paging.hpp"
#include "content/handlers.hpp"
#include "api/db_failure.hpp"
#include "content/failures.hpp"
#include "host/pg/json_rows.hpp"
#include "host/pg/pool.hpp"
#include "host/query_string.hpp"

namespace tarnwick::content {

namespace {

constexpr std::string_view category_label = "SELECT display_name FROM zem_app_category WHERE id=$1 AND deleted=0";

using StatementResult = std::expected<pg::Result, pg::Error>;

// Planned for each run: which filters are bound decides the best plan.
boost::asio::awaitable<StatementResult> run(const std::shared_ptr<pg::Pool>& pool, std::string_view sql,
                                            const pg::Params& params) {
  const pg::QueryOptions options{.planning = pg::Planning::per_run};
  co_return co_await pool->query(sql, params, options);
}

// The filter's key in the cache of totals: each value with its length, or a
// mark for an absent one.
std::string total_key(const ScreenPageQuery& query, const std::optional<std::string>& label) {
  // Lengths keep neighbouring values apart: "ab","c" gives `2:ab1:c` but "a","bc" gives `1:a2:bc`.
  // Platform "ios", no name, label "Pay" and type 2 give `3:ios-3:Pay2`. An empty value is `0:`,
  // distinct from the `-` of an absent one. Page size and number are left out, so all pages of a
  // search share one total.
  std::string key;
  for (const std::optional<std::string>* value : {&query.platform, &query.name, &label}) {
    if (!*value) {
      key += '-';
      continue;
    }
    key += std::to_string((*value)->size());
    key += ':';
    key += **value;
  }
  key += query.category_type ? std::to_string(*query.category_type) : "-";
  return key;
}

std::expected<std::int64_t, pg::Error> total_of(const pg::Result& counted) {
  // Anything but exactly one row is an error, so cell 0,0 is read only when it exists.
  auto total = counted.rows() == 1 ? counted.int64(0, 0)
                                   : std::expected<std::int64_t, std::string>(std::unexpect, "no count row");
  if (!total) return std::unexpected(pg::Error::bad_value(total.error()));
  return *total;
}

// The total (unless it is cached) and the page; a failed total is reported
// before a failed page, as if the total had run first. A page at or past the
// total is empty and its statement never runs: with an offset deep enough it
// would walk every matching screen. Only the first page, which can never lie
// past the total, runs beside an uncached count, each on its own pooled
// connection; a later page waits for the count, and is normally asked for
// while its total is cached.
api::Reply search_page(const std::shared_ptr<pg::Pool>& pool, TotalCache* totals, const std::string& key,
                       const pg::Params& filter, bool by_name, api::Page page) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string_view count_sql = by_name ? screen_search_count_sql : screen_search_by_section_count_sql;
  pg::Params page_params = filter;
  page_params.push_back(pg::to_param(page.size));
  page_params.push_back(pg::to_param(page.offset));

  std::optional<std::int64_t> total = totals ? totals->find(key) : std::nullopt;
  std::optional<StatementResult> listed;
  if (!total) {
    const std::optional<TotalCache::Stamp> stamp = totals ? std::optional(totals->stamp()) : std::nullopt;
    std::optional<StatementResult> counted;
    if (page.offset == 0) {
      auto [count_rows, page_rows] =
          co_await (run(pool, count_sql, filter) && run(pool, screen_search_page_sql, page_params));
      counted.emplace(std::move(count_rows));
      listed.emplace(std::move(page_rows));
    } else {
      counted.emplace(co_await run(pool, count_sql, filter));
    }
    if (!*counted) co_return api::failed_call(counted->error(), api::failures::database_error, {.sql = count_sql});
    auto read = total_of(**counted);
    if (!read) co_return api::failed_call(read.error(), api::failures::database_error, {.sql = count_sql});
    total = *read;
    if (totals) totals->store(key, *total, *stamp);
  }
  if (page.offset >= *total) co_return api::Envelope::ok(api::paged_answer("[]", *total));
  if (!listed) listed.emplace(co_await run(pool, screen_search_page_sql, page_params));
  if (!*listed)
    co_return api::failed_call(listed->error(), api::failures::database_error, {.sql = screen_search_page_sql});
  auto items = pg::json_array_of_rows(**listed);
  if (!items) {
    co_return api::failed_call(pg::Error::bad_value(std::move(items.error())), api::failures::database_error,
                               {.sql = screen_search_page_sql});
  }
  co_return api::Envelope::ok(api::paged_answer(*items, *total));
}

}  // namespace

std::expected<ScreenPageQuery, http::Response> ScreenPageQuery::read(const http::ReadRequest& read) {
  const http::Request& request = read.request;
  http::QueryFields fields(request.target());
  return fields.finish(ScreenPageQuery{.paging = api::read_page_params(fields),
                                       .platform = fields.text(platform_param.name),
                                       .name = fields.text(name_param.name),
                                       .category_id = fields.text(category_id_param.name),
                                       .category_type = fields.int32(category_type_param.name)},
                       request.version());
}

api::Reply screen_page(const ContentConfig& config, Context& ctx, const ScreenPageQuery& query, api::Anonymous) {
  const api::Page page = api::page_of(query.paging);

  // A category that is named but gone (or has no name) matches nothing.
  std::optional<std::string> label;
  if (const std::optional<std::int64_t> category = api::category_id_number(query.category_id)) {
    const auto label_params = pg::params(*category);
    const auto found = co_await ctx.pool->query(category_label, label_params);
    if (!found) co_return api::failed_call(found.error(), failures::category_read_failed);
    std::optional<std::string> display_name;
    if (found->rows() > 0) {
      auto text = found->optional_string(0, 0);
      if (!text) co_return api::failed_call(pg::Error::bad_value(text.error()), failures::category_read_failed);
      display_name = std::move(*text);
    }
    if (!display_name) co_return api::Envelope::ok(api::empty_paged_answer());
    label = std::move(display_name);
  }

  const auto filter = pg::params(query.platform, query.name, label, query.category_type);
  const std::string key = total_key(query, label);
  co_return co_await search_page(ctx.pool, config.screen_totals.get(), key, filter, query.name.has_value(), page);
}

}  // namespace tarnwick::content
