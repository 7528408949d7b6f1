/*
 * Runs read statements on the pool and wraps their JSON rows, or their failure, in an envelope.
 * Both listings fetch their rows through query_json_array, which folds a database error and an
 * unreadable row into one error type, so callers have a single failure path. The paged form runs
 * its count first and lets that total decide whether the list statement runs at all.
 */
#include "api/listing.hpp"

#include <utility>

#include "api/db_failure.hpp"
#include "host/pg/json_rows.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::api {

namespace {

// A value the database sent that the service cannot read counts as a failed
// statement; its description goes to the log only.
pg::Error undecodable(std::string description) { return pg::Error::bad_value(std::move(description)); }

// With error_only the statement text is passed on empty; the answer is the same database_error
// either way.
api::Envelope failed_listing(const pg::Error& error, std::string_view sql, FailureLog log) {
  return failed_call(error, failures::database_error,
                     {.sql = log == FailureLog::error_only ? std::string_view() : sql});
}

boost::asio::awaitable<std::expected<pg::Result, pg::Error>> run_statement(const std::shared_ptr<pg::Pool>& pool,
                                                                          std::string_view sql,
                                                                          const pg::Params& params,
                                                                          pg::Planning planning) {
  const pg::QueryOptions options{.planning = planning};
  co_return co_await pool->query(sql, params, options);
}

}  // namespace

// The parameters are references held across a suspension, so the caller must keep the pool
// pointer, the text and the params alive until the await ends.
boost::asio::awaitable<std::expected<std::string, pg::Error>> query_json_array(const std::shared_ptr<pg::Pool>& pool,
                                                                               std::string_view sql,
                                                                               const pg::Params& params,
                                                                               pg::Planning planning) {
  auto rows = co_await run_statement(pool, sql, params, planning);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto array = pg::json_array_of_rows(*rows);
  if (!array) co_return std::unexpected(undecodable(std::move(array.error())));
  co_return std::move(*array);
}

Reply json_array_listing(const std::shared_ptr<pg::Pool>& pool, std::string_view sql, const pg::Params& params) {
  auto array = co_await query_json_array(pool, sql, params);
  if (!array) co_return failed_listing(array.error(), sql, FailureLog::with_statement);
  co_return api::Envelope::ok(std::move(*array));
}

Reply paged_listing(const std::shared_ptr<pg::Pool>& pool, std::string_view count_sql, std::string_view list_sql,
                    const pg::Params& filter, Page page, FailureLog log, pg::Planning planning) {
  auto counted = co_await run_statement(pool, count_sql, filter, planning);
  if (!counted) co_return failed_listing(counted.error(), count_sql, log);
  // Anything but exactly one row becomes an error here, so a missing count and an unreadable one
  // leave through the same branch below.
  const auto total = counted->rows() == 1 ? counted->int64(0, 0)
                                          : std::expected<std::int64_t, std::string>(std::unexpect, "no count row");
  if (!total) co_return failed_listing(undecodable(total.error()), count_sql, log);
  // A page at or past the end is empty: the list statement would only walk
  // past every row to find that out.
  if (page.offset >= *total) co_return api::Envelope::ok(paged_answer("[]", *total));

  // A copy, because the filter is const and must stay as the count used it. The order matters:
  // after two filter parameters the size is $3 and the offset $4.
  pg::Params list_params = filter;
  list_params.push_back(pg::to_param(page.size));
  list_params.push_back(pg::to_param(page.offset));
  auto items = co_await query_json_array(pool, list_sql, list_params, planning);
  if (!items) co_return failed_listing(items.error(), list_sql, log);
  // The total comes from the count statement, not from the number of items on this page.
  co_return api::Envelope::ok(paged_answer(*items, *total));
}

}  // namespace tarnwick::api
