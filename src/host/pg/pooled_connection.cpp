#include <boost/asio/use_awaitable.hpp>

#include "host/pg/connection.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;

namespace {
Error no_connection() { return Error{"no database connection (already released or never acquired)", {}}; }
}  // namespace

PooledConnection::PooledConnection() = default;

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

asio::awaitable<std::expected<Result, Error>> PooledConnection::query(std::string_view sql, const Params& params) {
  if (!conn_) co_return std::unexpected(no_connection());
  co_return co_await conn_->query(sql, params);
}

asio::awaitable<std::expected<Result, Error>> PooledConnection::query_planned_per_run(std::string_view sql,
                                                                                      const Params& params) {
  if (!conn_) co_return std::unexpected(no_connection());
  co_return co_await conn_->query_planned_per_run(sql, params);
}

asio::awaitable<std::expected<Result, Error>> PooledConnection::execute(std::string_view sql) {
  if (!conn_) co_return std::unexpected(no_connection());
  co_return co_await conn_->execute(sql);
}

Transaction::Transaction(PooledConnection conn) : conn_(std::move(conn)) {}

asio::awaitable<std::expected<Result, Error>> Transaction::query(std::string_view sql, const Params& params) {
  co_return co_await conn_.query(sql, params);
}

asio::awaitable<std::expected<void, Error>> Transaction::commit() {
  auto committed = co_await conn_.execute("COMMIT");
  // The connection goes back at once; the pool checks its state.
  conn_ = PooledConnection();
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // COMMIT of a transaction in which a statement failed "succeeds" with the
  // tag ROLLBACK: nothing was committed.
  if (committed->command_tag() == "ROLLBACK")
    co_return std::unexpected(Error{"the transaction was rolled back because a statement in it failed", "25P02"});
  co_return std::expected<void, Error>{};
}

asio::awaitable<void> Transaction::rollback() {
  // A failed ROLLBACK leaves the connection broken or still in the
  // transaction; either way the pool does not reuse it as it is.
  (void)co_await conn_.execute("ROLLBACK");
  conn_ = PooledConnection();
}

}  // namespace tarnwick::pg
