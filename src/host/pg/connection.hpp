#pragma once
// One established libpq connection in non-blocking mode whose socket Asio
// watches. A connection is used by one coroutine at a time (the pool lends it
// out whole); between uses the pool keeps it. Statements are prepared once per
// connection, keyed by their text and parameter types, and reused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "host/pg/libpq_handle.hpp"
#include "host/pg/result.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Wraps a connection that PQconnectPoll finished; its I/O runs on `executor`.
  static std::expected<std::unique_ptr<Connection>, Error> adopt(boost::asio::any_io_executor executor,
                                                                 PgConnPtr conn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepared on first use (with the parameters' explicit types), then only
  // executed. A prepared statement that vanished (DEALLOCATE, DISCARD ALL:
  // SQLSTATE 26000) is prepared again, once.
  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params);
  // Not prepared: planned anew for the values of every run (the unnamed
  // statement). For catch-all searches whose "$n IS NULL OR …" conditions a
  // reusable plan cannot turn into index scans.
  boost::asio::awaitable<std::expected<Result, Error>> query_planned_per_run(std::string_view sql,
                                                                             const Params& params);
  // Simple-protocol statement, not prepared (BEGIN, COMMIT, ROLLBACK, SET …).
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string_view sql);
  // One round trip with an empty statement, given up at `deadline`.
  boost::asio::awaitable<bool> ping(Clock::time_point deadline);

  // Cheap check of an idle connection, without a round trip: libpq reports
  // it open and its socket is silent. An idle connection is never spoken to
  // by the server (we do not LISTEN), so anything readable — end of file, or
  // the termination notice a restarting server sends — means it is finished.
  bool idle_and_quiet() const;

  enum class ReturnState {
    reusable,        // idle, outside any transaction
    in_transaction,  // sound, but left inside a (possibly failed) transaction
    unusable,        // broken, abandoned mid-statement, or closed by the server
  };
  ReturnState state_on_return() const;

  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void mark_idle(Clock::time_point now) { idle_since_ = now; }

 private:
  Connection(boost::asio::any_io_executor executor, PgConnPtr conn);

  boost::asio::awaitable<std::expected<Result, Error>> prepare(const std::string& name, const std::string& sql,
                                                               const Params& params);
  boost::asio::awaitable<std::expected<Result, Error>> run_prepared(const std::string& name, const Params& params);
  // After a PQsend*: flushes the request and collects its results.
  boost::asio::awaitable<std::expected<Result, Error>> finish_request(
      int send_status, std::optional<Clock::time_point> deadline = std::nullopt);
  boost::asio::awaitable<std::expected<void, Error>> flush();
  boost::asio::awaitable<std::expected<Result, Error>> collect_results(std::optional<Clock::time_point> deadline);
  boost::asio::awaitable<bool> wait_readable(std::optional<Clock::time_point> deadline);
  boost::asio::awaitable<bool> wait_readable_or_writable();
  bool consume_input();
  Error fail(Error error);

  PgConnPtr conn_;
  // Asio watches its own duplicate of libpq's socket; see the destructor.
  boost::asio::posix::stream_descriptor socket_;
  std::unordered_map<std::string, std::string> prepared_;  // statement key → server-side name
  std::uint64_t next_statement_ = 0;
  bool broken_ = false;     // the result stream broke: never reuse
  bool in_flight_ = false;  // a request was sent and its results not all read
  Clock::time_point created_at_;
  Clock::time_point idle_since_;
};

}  // namespace tarnwick::pg
