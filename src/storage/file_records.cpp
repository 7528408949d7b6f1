/*
 * Runs SQL statements through the pool, shielded from the caller's cancellation, and interprets
 * what comes back. The path check takes the same shielded route as other record statements, then
 * turns the one-cell answer into a bool. A separate classifier tells a caller holding an error
 * whether the statement may still have taken effect. Failures travel as values, and no state is
 * kept between calls.
 */
#include "storage/file_records.hpp"

#include <chrono>

#include "host/pg/pool.hpp"
#include "host/shielded.hpp"

namespace tarnwick::storage {

namespace {

using Clock = std::chrono::steady_clock;

// Time to wait for a connection on top of the statement's own limit.
constexpr std::chrono::seconds connection_allowance{5};
// The bound of a statement when the pool sets none.
constexpr std::chrono::seconds unlimited_statement_bound{60};

// Takes the pool by value, so the coroutine frame owns a share of it while the query runs. sql is
// only a view: its text must outlive the statement.
boost::asio::awaitable<std::expected<pg::Result, pg::Error>> run_statement(std::shared_ptr<pg::Pool> pool,
                                                                            std::string_view sql, pg::Params params) {
  co_return co_await pool->query(sql, params);
}

}  // namespace

boost::asio::awaitable<std::expected<pg::Result, pg::Error>> record_statement(const std::shared_ptr<pg::Pool>& pool,
                                                                               std::string_view sql,
                                                                               pg::Params params) {
  const pg::QueryOptions plain;
  // With no pool limit the statement end is 60 s from now, so the shield's deadline falls at 65 s.
  const auto statement_end = pool->statement_deadline(plain).value_or(Clock::now() + unlimited_statement_bound);
  auto statement = run_statement(pool, sql, std::move(params));
  co_return co_await run_shielded(std::move(statement), statement_end + connection_allowance);
}

boost::asio::awaitable<std::expected<bool, pg::Error>> path_used_by_other_record(const std::shared_ptr<pg::Pool>& pool,
                                                                                 std::int64_t config_id,
                                                                                 const std::string& path,
                                                                                 std::int64_t id) {
  // The order must match $1, $2 and $3; config_id and id have the same type, so the compiler would
  // not catch a swap.
  auto found = co_await record_statement(pool, other_live_record_sql, pg::params(config_id, path, id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // SELECT EXISTS yields one row even when nothing matches, so cell 0,0 is present.
  auto used = found->boolean(0, 0);
  if (!used) co_return std::unexpected(pg::Error::bad_value(std::move(used.error())));
  co_return *used;
}

bool outcome_unknown(const pg::Error& error) {
  switch (error.kind) {
    case pg::ErrorKind::sql:
    case pg::ErrorKind::bad_parameter:
    case pg::ErrorKind::bad_value:
    case pg::ErrorKind::pool_closed:
    case pg::ErrorKind::pool_wait_timed_out:
    case pg::ErrorKind::usage:
    case pg::ErrorKind::outside:
      return false;
    case pg::ErrorKind::connection_lost:
    case pg::ErrorKind::timeout:
    case pg::ErrorKind::cancelled:
      // Without a connection the statement was never sent.
      return error.connection_id != 0;
  }
  // A kind outside the list counts as unknown, so the caller does not assume the statement had no
  // effect.
  return true;
}

}  // namespace tarnwick::storage
