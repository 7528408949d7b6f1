#pragma once
// The process's PostgreSQL connection pool. Connections are libpq connections in
// non-blocking mode whose sockets Asio watches; no libpq call ever blocks a
// request thread. Statements are prepared once per connection (keyed by their
// text) and reused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/pg/result.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {

struct PoolOptions {
  std::uint32_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // An idle connection is always checked for a closed or talking socket
  // before reuse (no round trip); one idle for at least this long also
  // answers an empty statement first, which catches a peer that vanished
  // without closing. Busy connections never pay that round trip.
  std::chrono::milliseconds test_after_idle = std::chrono::seconds(30);
};

class Connection;  // one libpq connection, owned by the pool
class Pool;

// A connection borrowed from the pool; goes back when destroyed. A connection
// left inside a transaction is rolled back before anyone else gets it, and a
// connection whose result stream broke is discarded instead.
class PooledConnection {
 public:
  PooledConnection();  // empty; defined where Connection is complete
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  // Runs one statement (prepared on first use on this connection) with
  // explicitly typed parameters; results come back in text form.
  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params = {});
  // Runs a statement without preparing it, planned for the values of this
  // run: for catch-all searches that a reusable plan would scan whole.
  boost::asio::awaitable<std::expected<Result, Error>> query_planned_per_run(std::string_view sql, const Params& params);
  // Runs a statement without preparing it (BEGIN, COMMIT, ROLLBACK, SET …).
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string_view sql);

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

// A transaction on one pooled connection. Dropping it without commit() rolls
// it back (the pool does so before the connection is reused).
class Transaction {
 public:
  explicit Transaction(PooledConnection conn);
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params = {});
  boost::asio::awaitable<std::expected<void, Error>> commit();
  boost::asio::awaitable<void> rollback();

 private:
  PooledConnection conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the URL (a standard PostgreSQL connection URL; TLS as it asks) and
  // establishes one connection so that an unreachable database fails here.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, Error>> open(
      boost::asio::any_io_executor executor, std::string url, PoolOptions options);

  ~Pool();

  // Waits up to `acquire_timeout` for a connection, testing an idle one before
  // handing it out.
  boost::asio::awaitable<std::expected<PooledConnection, Error>> acquire();
  // acquire + one statement + release.
  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params = {});
  // The same with a statement planned for the values of this run.
  boost::asio::awaitable<std::expected<Result, Error>> query_planned_per_run(std::string_view sql, const Params& params);
  // acquire + BEGIN.
  boost::asio::awaitable<std::expected<Transaction, Error>> begin();

  // Closes idle connections and refuses further acquisitions.
  void close();

  struct Stats {
    std::uint32_t open = 0;
    std::uint32_t idle = 0;
    std::uint32_t waiting = 0;
  };
  Stats stats() const;

  // Implementation detail, public for PooledConnection.
  void give_back(std::unique_ptr<Connection> conn);

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::pg
