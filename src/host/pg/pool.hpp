#pragma once
// The process's PostgreSQL connection pool. Connections are libpq connections in
// non-blocking mode whose sockets Asio watches; no libpq call ever blocks a
// request thread. Statements are prepared once per connection (keyed by their
// text) and reused.
//
// The pool is sharded by request thread: each shard keeps the idle
// connections whose sockets its thread's io_context watches, and the
// callers of its thread who wait for one. A request whose thread has an
// idle connection takes it, a caller who finds every connection lent
// queues on its own thread, and a connection that comes free goes to the
// longest waiter of its own thread, without a hop and without a lock
// another thread contends for. The shards share `max_connections`,
// though: a caller whose own shard has nothing idle takes an idle
// connection of another shard (which moves to its thread) before it
// waits, a new connection opens on the thread that needs it, and a
// connection that comes free goes to a waiter of another thread when its
// own has none, or when that one's thread has no connection or it has
// waited much longer (moving a connection costs two hops, which under load
// would otherwise be paid on nearly every release). Connections thus
// follow the demand instead of being split evenly, and no caller waits
// while a connection is idle.
//
// Callers of the bounded share (Share::bounded: requests that anyone may
// make without signing in) hold at most half of the connections between
// them (at least one), so that signing in and signed-in callers always
// find one, whatever anonymous callers ask for.
//
// Every wait has a deadline. A statement is bounded by the server's
// statement_timeout (set on every connection) and, a little later, by a
// deadline of our own: when that passes, or when the awaiting coroutine is
// cancelled through Asio's per-operation cancellation, the caller gets an
// error at once while the pool sends the server a cancel request and drains
// the connection in the background (or closes it when it does not come back
// promptly). A connection is never lent out busy.
//
// Quick reads (QueryOptions::quick) are the exception: the batches of a
// thread's quick reads share one connection, each sent as it comes and
// answered in order (libpq's pipeline mode). That connection is taken from
// the pool when the first quick read finds none, and goes back as soon as
// nothing is queued on it; a quick read that finds it full takes a
// connection of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/pg/pool_defaults.hpp"
#include "host/pg/result.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {

struct PoolOptions {
  std::uint32_t max_connections = default_max_connections;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  // An idle connection is always checked for a closed or talking socket
  // before reuse (no round trip); one idle for at least this long also
  // answers an empty statement first, which catches a peer that vanished
  // without closing. Busy connections never pay that round trip.
  std::chrono::milliseconds test_after_idle = std::chrono::seconds(30);
  // The server's statement_timeout on every connection; 0 = no limit. Our
  // own deadline for a statement lies `statement_grace` later, so that the
  // server's cleaner error normally comes first.
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds statement_grace = std::chrono::seconds(1);
  // The whole connection set-up (TCP, TLS, authentication).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // While the database is unreachable, requests that need a new connection
  // fail at once, and a probe of the pool's own makes one connection attempt
  // at a time: every `outage_probe_interval` while requests are failing, so
  // that the pool notices the database coming back within that time (and
  // makes no more attempts than that meanwhile); when nobody asks, after
  // pauses doubling from reconnect_delay_min to reconnect_delay_max (attempts
  // that were under way together and fail together count once).
  std::chrono::milliseconds reconnect_delay_min = std::chrono::milliseconds(100);
  std::chrono::milliseconds reconnect_delay_max = std::chrono::seconds(5);
  std::chrono::milliseconds outage_probe_interval = std::chrono::milliseconds(250);
  // During an outage the pool writes one line when it starts, one summary
  // at most this often, and one when it ends; the calls it fails meanwhile
  // carry Error::during_outage.
  std::chrono::milliseconds outage_summary_interval = std::chrono::seconds(10);
  // Each executor given to open() is an io_context's that one thread runs
  // (as IoThreads does). Only then do a thread's quick reads share a
  // connection (QueryOptions::quick), which needs no lock for that reason.
  bool one_thread_per_executor = false;
};

// How a statement is planned.
enum class Planning {
  prepared,  // prepared once per connection and reused (a generic plan may follow)
  per_run,   // not prepared: planned for the values of this run (the unnamed
             // statement), for catch-all searches that a reusable plan would scan whole
};

// Per-statement choices. (Only trivially destructible members: g++ 12
// destroys an aggregate temporary inside a co_await expression twice.)
struct QueryOptions {
  Planning planning = Planning::prepared;
  // Gives up earlier than the statement timeout (never later); a statement
  // stopped by it fails with kind `timeout`.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A quick read (by key, never waiting on a lock; a batch of such reads
  // takes the server a fraction of a millisecond). Pool::query_batch may
  // then queue it on a connection that the quick reads of the same request
  // thread share, behind the ones already sent, instead of taking a
  // connection of its own: no wait for a free connection, and under load
  // the server gets several batches per round trip. Only for statements
  // that cannot hold up the ones queued behind them.
  bool quick = false;
};

// One statement of a batch (see Pool::query_batch): its text and its
// parameters, which must outlive the batch. (Trivially destructible, as above.)
struct Statement {
  std::string_view sql;
  const Params* params = nullptr;
};

// What each statement of a batch gave, in order.
using BatchResults = std::vector<std::expected<Result, Error>>;

// Which part of the pool a caller may draw on; see the notes at the top.
enum class Share {
  full,
  bounded,
};

// The share of the request that the calling coroutine serves: set by the
// request pipeline once it knows the caller, and carried with the request's
// log context, which is current around every resumption of its coroutine
// (host/log_context.hpp). Ambient rather than a parameter so that handlers
// keep calling the pool as they do; outside a request it is `full`.
void set_request_share(Share share);
Share request_share();

class Connection;  // one libpq connection, owned by the pool
class Pool;

// A connection borrowed from the pool; goes back when destroyed. A connection
// left inside a transaction is rolled back before anyone else gets it; one
// whose statement was interrupted (deadline, cancelled caller) is cancelled
// and drained first; one whose result stream broke is discarded instead.
//
// A statement started in one expression and awaited in a later one (as with
// co_spawn) must be given parameters that outlive it: `params` is taken by
// reference. Within one co_await expression, temporaries live long enough.
class PooledConnection {
 public:
  PooledConnection();  // empty; defined where Connection is complete
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  // Runs one statement with explicitly typed parameters; results come back
  // in text form. Prepared on first use on this connection unless the
  // options ask for planning per run.
  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params = {},
                                                             QueryOptions options = {});
  // Runs a statement without preparing it (BEGIN, COMMIT, ROLLBACK, SET …).
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string_view sql);
  // See Pool::query_batch.
  boost::asio::awaitable<BatchResults> query_batch(std::span<const Statement> statements, QueryOptions options = {});

 private:
  friend class Pool;  // which may turn it into the shared connection of quick reads
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

// A transaction on one pooled connection. Dropping it without commit() rolls
// it back (the pool does so before the connection is reused): to roll back,
// just return.
class Transaction {
 public:
  explicit Transaction(PooledConnection conn);
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params = {},
                                                             QueryOptions options = {});
  boost::asio::awaitable<std::expected<void, Error>> commit();

 private:
  PooledConnection conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses the URL (a standard PostgreSQL connection URL; TLS as it asks) and
  // establishes one connection so that an unreachable database fails here.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, Error>> open(
      boost::asio::any_io_executor executor, std::string url, PoolOptions options);
  // One shard per executor (one per request thread, in thread order; see
  // IoThreads).
  static boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, Error>> open(
      std::vector<boost::asio::any_io_executor> executors, std::string url, PoolOptions options);

  ~Pool();

  // Waits up to `acquire_timeout` for a connection, testing an idle one before
  // handing it out. Fails at once (kind `connection_lost`) when a new
  // connection is needed while the database is known to be unreachable.
  // Callers of the bounded share wait, beyond that, while their share is
  // taken. Without a share: the request's (see request_share()).
  boost::asio::awaitable<std::expected<PooledConnection, Error>> acquire();
  boost::asio::awaitable<std::expected<PooledConnection, Error>> acquire(Share share);
  // acquire + one statement + release.
  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params = {},
                                                             QueryOptions options = {});
  // acquire + prepared statements sent together and answered in one round
  // trip; the server runs them in order, in one transaction. A statement
  // after one that failed is skipped and fails too. Statements of a batch
  // are always prepared, and must not depend on each other's rows: for
  // reads that a request needs in any case, whose round trips would
  // otherwise add up. A quick batch (see QueryOptions) may share a
  // connection instead.
  boost::asio::awaitable<BatchResults> query_batch(std::span<const Statement> statements, QueryOptions options = {});
  // acquire + BEGIN.
  boost::asio::awaitable<std::expected<Transaction, Error>> begin();

  // Closes idle connections and refuses further acquisitions.
  void close();

  struct Stats {
    std::uint32_t open = 0;
    std::uint32_t idle = 0;
    std::uint32_t waiting = 0;
    std::uint32_t connecting = 0;          // connection attempts under way
    std::uint32_t bounded_in_use = 0;      // lent to callers of the bounded share
    std::uint32_t bounded_limit = 0;       // what they may hold together
    std::uint64_t connect_attempts = 0;    // connection attempts started so far
    bool outage = false;                   // the database is known to be unavailable
    std::uint64_t outages = 0;             // outages begun so far
    std::uint64_t outage_failed_calls = 0; // calls failed during outages so far
  };
  Stats stats() const;

  // Implementation details, public for PooledConnection.
  void give_back(std::unique_ptr<Connection> conn);
  // Every failed call passes through here before its caller sees it. A lost
  // connection (or the server saying it shuts down or starts up) begins an
  // outage unless one is known; during one, failures that it explains are
  // counted and flagged `during_outage`: lost and refused connections, and
  // timeouts once a connection attempt has failed too. Anything else (a
  // syntax error, a constraint, a timeout while connections still work) is
  // left as it is.
  void note_failure(Error& error);
  void note_failures(BatchResults& results);  // a batch's, counted as one call
  // The client-side deadline of a statement that starts now.
  std::optional<std::chrono::steady_clock::time_point> statement_deadline(const QueryOptions& options) const;

 private:
  struct Hub;   // what the shards share: the budget, the waiters, connection set-up
  struct Impl;  // one shard
  Pool(std::unique_ptr<Hub> hub, std::vector<std::unique_ptr<Impl>> shards);
  // The calling thread's shard.
  Impl& local_shard() const;
  // A quick batch on the connection that the thread's quick reads share.
  boost::asio::awaitable<BatchResults> query_shared(Connection& shared, std::span<const Statement> statements,
                                                    QueryOptions options);
  std::unique_ptr<Hub> hub_;
  std::vector<std::unique_ptr<Impl>> shards_;
};

}  // namespace tarnwick::pg
