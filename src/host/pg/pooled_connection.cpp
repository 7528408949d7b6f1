/*
 * Lends out a pooled connection as a handle that returns it to the pool when released, reassigned
 * or destroyed. A statement takes its deadline from the pool, and a failure is counted in the
 * metrics and reported to the pool before the caller sees it. Transaction owns one handle, runs
 * its queries through it and empties it in commit(), after which its calls get the usage error.
 */
#include <boost/asio/use_awaitable.hpp>

#include "host/metrics.hpp"
#include "host/pg/connection.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;

namespace {
Error no_connection() {
  return Error::of(ErrorKind::usage, "no database connection (already released or never acquired)");
}
}  // namespace

PooledConnection::PooledConnection() = default;

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first; moving over conn_ directly would destroy it
    // instead of returning it to the pool.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  // After a move or an earlier release both members are null, so calling this again does nothing.
  // pool_ is dropped last because it keeps the pool alive during give_back.
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

asio::awaitable<std::expected<Result, Error>> PooledConnection::query(std::string_view sql, const Params& params,
                                                                      QueryOptions options) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto result = co_await conn_->query(sql, params, options.planning, pool_->statement_deadline(options));
  if (!result) {
    metrics::statement_failed(static_cast<std::size_t>(result.error().kind));
    pool_->note_failure(result.error());
  }
  co_return result;
}

asio::awaitable<std::expected<Result, Error>> PooledConnection::execute(std::string_view sql) {
  if (!conn_) co_return std::unexpected(no_connection());
  auto result = co_await conn_->execute(sql, pool_->statement_deadline({}));
  if (!result) {
    metrics::statement_failed(static_cast<std::size_t>(result.error().kind));
    pool_->note_failure(result.error());
  }
  co_return result;
}

asio::awaitable<BatchResults> PooledConnection::query_batch(std::span<const Statement> statements,
                                                            QueryOptions options) {
  // Three statements without a connection give three usage errors, so results still line up with
  // statements by position.
  if (!conn_) co_return BatchResults(statements.size(), std::unexpected(no_connection()));
  auto results = co_await conn_->query_batch(statements, pool_->statement_deadline(options));
  // Metrics count each failed statement separately; the pool gets the whole batch in one call.
  for (const auto& result : results) {
    if (!result) metrics::statement_failed(static_cast<std::size_t>(result.error().kind));
  }
  pool_->note_failures(results);
  co_return results;
}

Transaction::Transaction(PooledConnection conn) : conn_(std::move(conn)) {}

asio::awaitable<std::expected<Result, Error>> Transaction::query(std::string_view sql, const Params& params,
                                                                 QueryOptions options) {
  co_return co_await conn_.query(sql, params, options);
}

asio::awaitable<std::expected<void, Error>> Transaction::commit() {
  // A second commit() finds the handle empty and fails here with the usage error.
  auto committed = co_await conn_.execute("COMMIT");
  // The connection goes back at once; the pool checks its state.
  conn_ = PooledConnection();
  // Tested only after the handle was emptied, so a failed COMMIT gives the connection back too.
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // COMMIT of a transaction in which a statement failed "succeeds" with the
  // tag ROLLBACK: nothing was committed.
  if (committed->command_tag() == "ROLLBACK") {
    co_return std::unexpected(Error{"the transaction was rolled back because a statement in it failed",
                                    std::string(sqlstate::in_failed_transaction)});
  }
  co_return std::expected<void, Error>{};
}

}  // namespace tarnwick::pg
