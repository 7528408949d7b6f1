#include "host/pg/pool.hpp"

#include "host/completion.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/io_threads.hpp"
#include "host/logging.hpp"
#include "host/metrics.hpp"
#include "host/pg/connection.hpp"
#include "host/pg/connector.hpp"
#include "host/trim.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {


// A coroutine waiting for a connection. Whoever serves it (a returned or new
// connection, a failed connection attempt, close) fills in the outcome and
// cancels the timer, which otherwise fires at the acquire deadline. All of
// this happens under the pool's mutex, as does the start of the wait.
struct Waiter {
  Waiter(asio::any_io_executor executor, Clock::time_point deadline) : timer(std::move(executor), deadline) {}
  asio::steady_timer timer;
  std::unique_ptr<Connection> connection;
  std::optional<Error> error;
  bool served = false;
};

// How long an interrupted statement's connection may take to answer the
// cancel request before it is closed instead.
constexpr auto drain_timeout = std::chrono::seconds(2);

// The periodic sweep that closes connections idle or alive for too long.
// Its timer is only touched on its strand, so stopping cannot race a wait.
struct Reaper {
  explicit Reaper(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

// Connection set-up is rare (start-up, after a restart, after idle or
// lifetime expiry), so a few threads serve even a burst well. Cancel
// requests run there too; PQcancel waits for the server without a time
// limit, so at most threads - 1 of them run at once and set-up always keeps
// a thread.
std::size_t connector_threads(const PoolOptions& options) {
  return std::clamp<std::size_t>(options.max_connections, 2, 4);
}

Clock::duration sweep_interval(const PoolOptions& options) {
  const auto shortest = std::min(options.idle_timeout, options.max_lifetime);
  return std::clamp<Clock::duration>(shortest / 2, std::chrono::milliseconds(5), std::chrono::seconds(30));
}

// Quick batches queued on a shared connection at most; a quick read that
// finds it full takes a connection of its own. Deep enough that a busy
// thread's quick reads rarely need a second connection (measured: 64 served
// a fifth more lookups per second than 16), shallow enough that the last
// one in the queue waits a millisecond or two.
constexpr std::size_t max_shared_queue = 64;

// An io_context's executor, as such; nullopt for other kinds of executor.
std::optional<asio::io_context::executor_type> io_context_executor(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return *io;
  return std::nullopt;
}

Error closed_error() { return Error::of(ErrorKind::pool_closed, "the connection pool is closed"); }

Error cancelled_error() { return Error::of(ErrorKind::cancelled, "cancelled while waiting for a database connection"); }

}  // namespace

struct Pool::Impl {
  Impl(std::size_t index_, asio::any_io_executor executor_, ConnectTarget target_, PoolOptions options_)
      : index(index_),
        executor(std::move(executor_)),
        target(std::move(target_)),
        options(options_),
        connector(connector_threads(options)),
        reaper(std::make_shared<Reaper>(executor)),
        own_thread(options.one_thread_per_executor ? io_context_executor(executor) : std::nullopt),
        reconnect_delay(options.reconnect_delay_min) {}

  ~Impl() {
    // Set-ups not yet started are dropped; one in progress ends by its
    // deadline (or when its name lookup returns), then the threads join.
    connector.stop();
    connector.join();
  }

  const std::size_t index;  // of this shard in the pool
  const asio::any_io_executor executor;
  const ConnectTarget target;
  const PoolOptions options;
  // Where connection set-up runs, off the request threads (connector.hpp).
  asio::thread_pool connector;
  const std::shared_ptr<Reaper> reaper;
  std::weak_ptr<Pool> self;

  // The connection this shard's quick reads share while any of them is
  // queued on it (QueryOptions::quick). It has no lock: only coroutines of
  // the shard's own thread use it, and only they touch this pointer.
  std::unique_ptr<Connection> shared;
  const std::optional<asio::io_context::executor_type> own_thread;

  bool shares_here() const { return own_thread && own_thread->running_in_this_thread(); }

  Connection* shared_with_room() const {
    if (!shared || shared->broken() || shared->queued() >= max_shared_queue) return nullptr;
    return shared.get();
  }

  // Makes `conn` the shared connection; it comes back to the pool once its
  // queue has run empty. Its reader starts after the current handler, by
  // which time the caller has queued the first batch.
  Connection& share(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) {
    shared = std::move(conn);
    asio::post(executor, [pool = std::move(pool), shard = this]() mutable {
      asio::co_spawn(shard->executor, serve_shared(std::move(pool), shard), asio::detached);
    });
    return *shared;
  }

  // `pool` keeps `shard` alive.
  static asio::awaitable<void> serve_shared([[maybe_unused]] std::shared_ptr<Pool> pool, Impl* shard) {
    co_await shard->shared->serve_queue();
    shard->give_back(std::move(shard->shared));
  }

  // Guards everything below. Held for a few steps only, never across a
  // suspension, and never while a connection is closed (PQfinish writes).
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters;    // first come, first served
  // Connections established, being established, lent out or being rolled
  // back: never more than max_connections.
  std::uint32_t open = 0;
  bool closed = false;
  std::uint64_t next_connection_id = 0;
  // Connection attempts: under way, and started in all. After a failed
  // attempt the database counts as unreachable until one succeeds: then
  // only one attempt runs at a time, none before `retry_at`, and requests
  // that need a new connection meanwhile fail with `last_failure`.
  std::uint32_t connecting = 0;
  std::uint64_t connect_attempts = 0;
  bool unreachable = false;
  Clock::time_point retry_at;
  Clock::duration reconnect_delay;
  Error last_failure;
  // Cancel requests being sent (see connector_threads).
  std::uint32_t cancelling = 0;

  // What acquire() gets from one look at the pool.
  struct Ticket {
    std::unique_ptr<Connection> idle;
    std::shared_ptr<Waiter> waiter;
    bool connect = false;  // the waiter reserved a slot for a new connection
    std::optional<Error> failed;  // closed, or the database is known to be unreachable
  };

  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> acquire() {
    const auto deadline = Clock::now() + options.acquire_timeout;
    for (;;) {
      Ticket ticket = take_or_queue(deadline);
      if (ticket.failed) co_return std::unexpected(std::move(*ticket.failed));
      if (ticket.idle) {
        if (co_await usable(*ticket.idle, deadline)) co_return std::move(ticket.idle);
        discard(std::move(ticket.idle));  // a broken connection is never handed out
        if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
        continue;
      }
      if (ticket.connect) start_connect();
      // A cancellation that came before the wait could start finds no
      // operation to stop: leave the queue now.
      if (cancelled(co_await asio::this_coro::cancellation_state)) withdraw(*ticket.waiter);
      co_await wait(ticket.waiter);
      co_return outcome(ticket.waiter);
    }
  }

  Ticket take_or_queue(Clock::time_point deadline) {
    std::lock_guard lock(mutex);
    Ticket ticket;
    if (closed) {
      ticket.failed = closed_error();
      return ticket;
    }
    // Idle connections only exist while nobody waits (a returned connection
    // goes to the first waiter), so taking one never jumps the queue.
    if (!idle.empty() && waiters.empty()) {
      ticket.idle = std::move(idle.back());
      idle.pop_back();
      return ticket;
    }
    const bool needs_new = open < options.max_connections;
    if (needs_new && !may_connect(Clock::now())) {
      ticket.failed = last_failure;
      return ticket;
    }
    ticket.waiter = std::make_shared<Waiter>(executor, deadline);
    waiters.push_back(ticket.waiter);
    if (needs_new) {
      reserve_attempt();
      ticket.connect = true;
    }
    return ticket;
  }

  // With the mutex held: whether a connection attempt may start now.
  bool may_connect(Clock::time_point now) const {
    return !unreachable || (connecting == 0 && now >= retry_at);
  }

  // With the mutex held: a slot and an attempt, started by start_connect().
  void reserve_attempt() {
    ++open;
    ++connecting;
    ++connect_attempts;
  }

  static bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  // The check before an idle connection is lent out; see PoolOptions.
  asio::awaitable<bool> usable(Connection& conn, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (expired(conn, now) || !conn.idle_and_quiet()) co_return false;
    if (now - conn.idle_since() >= options.test_after_idle)
      co_return co_await conn.ping(std::min(deadline, now + options.connect_timeout));
    co_return true;
  }

  bool expired(const Connection& conn, Clock::time_point now) const {
    return now - conn.created_at() >= options.max_lifetime || now - conn.idle_since() >= options.idle_timeout;
  }

  // Suspends until the waiter is served or its deadline passes. The wait is
  // started under the mutex: a server that ran just before it would
  // otherwise cancel a timer nobody waits on yet, and the waiter would sleep
  // until its deadline with a connection in hand.
  // (Deliberately not a coroutine with the lambda inline: g++ 12 destroys a
  // lambda temporary inside a co_await expression twice.)
  // A cancelled caller leaves the queue at once.
  asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter) {
    auto start_waiting = [this, waiter = std::move(waiter)](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::lock_guard lock(mutex);
      if (slot.is_connected() && !waiter->served) {
        slot.assign([weak_pool = self, shard = this, weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
          auto pool = weak_pool.lock();
          auto waiting = weak_waiter.lock();
          if (!pool || !waiting) return;
          std::lock_guard lock(shard->mutex);
          if (waiting->served) return;
          std::erase(shard->waiters, waiting);
          waiting->error = cancelled_error();
          serve(*waiting);
        });
      }
      auto resume_executor = asio::get_associated_executor(handler, waiter->timer.get_executor());
      auto resume = asio::bind_executor(resume_executor, [handler = std::move(handler)](auto&&...) mutable {
        std::move(handler)();
      });
      if (waiter->served) {
        asio::post(std::move(resume));
      } else {
        waiter->timer.async_wait(std::move(resume));
      }
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start_waiting),
                                                                        asio::use_awaitable);
  }

  std::expected<std::unique_ptr<Connection>, Error> outcome(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->connection) return std::move(waiter->connection);
    if (waiter->error) return std::unexpected(std::move(*waiter->error));
    std::erase(waiters, waiter);
    return std::unexpected(Error::of(ErrorKind::pool_wait_timed_out,
                                     "timed out after " + std::to_string(options.acquire_timeout.count()) +
                                         " ms waiting for a database connection"));
  }

  void withdraw(Waiter& waiter) {
    std::lock_guard lock(mutex);
    if (waiter.served) return;
    std::erase_if(waiters, [&](const auto& queued) { return queued.get() == &waiter; });
    waiter.error = cancelled_error();
    serve(waiter);
  }

  // Called with the mutex held.
  static void serve(Waiter& waiter) {
    waiter.served = true;
    waiter.timer.cancel();
  }

  // Runs one connection attempt whose slot reserve_attempt() took.
  void start_connect() {
    const auto deadline = Clock::now() + options.connect_timeout;
    // The work guard keeps the io_context running while set-up is under way.
    asio::post(connector,
               [weak = self, shard = this, target = &target, deadline, work = asio::make_work_guard(executor)]() mutable {
                 auto result = establish_blocking(*target, deadline);
                 const auto executor = work.get_executor();
                 asio::post(executor, [weak, shard, result = std::move(result), work = std::move(work)]() mutable {
                   // Without a pool, `result` closes the new connection by itself.
                   if (auto pool = weak.lock()) shard->on_connected(std::move(result));
                 });
               });
  }

  void on_connected(std::expected<PgConnPtr, Error> result) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = ++next_connection_id;
    }
    auto conn = result ? Connection::adopt(executor, std::move(*result), id)
                       : std::expected<std::unique_ptr<Connection>, Error>(std::unexpected(std::move(result.error())));
    if (conn) {
      (*conn)->set_shard(index);
      {
        std::lock_guard lock(mutex);
        --connecting;
        unreachable = false;
        reconnect_delay = options.reconnect_delay_min;
      }
      recycle(std::move(*conn));
      return;
    }
    Error failure = std::move(conn.error());
    Clock::duration retry_in;
    {
      std::lock_guard lock(mutex);
      --open;
      --connecting;
      unreachable = true;
      retry_in = reconnect_delay;
      retry_at = Clock::now() + reconnect_delay;
      reconnect_delay = std::min<Clock::duration>(reconnect_delay * 2, options.reconnect_delay_max);
      last_failure = failure;
      // The failure goes to the longest waiter, so that an unreachable
      // database fails requests with libpq's reason at once rather than after
      // the acquire timeout.
      if (!waiters.empty()) {
        auto waiter = std::move(waiters.front());
        waiters.pop_front();
        waiter->error = failure;
        serve(*waiter);
      }
    }
    // One line per failed attempt; the requests it fails log their own.
    log::error("database connection attempt failed",
               {{"e", failure.debug()},
                {"retry_in_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(retry_in).count())}});
  }

  void give_back(std::unique_ptr<Connection> conn) {
    switch (conn->state_on_return()) {
      case Connection::ReturnState::unusable:
        discard(std::move(conn));
        return;
      case Connection::ReturnState::abandoned:
        // A statement was interrupted (deadline, or its caller went away)
        // and still runs on the server: ask the server to cancel it, and
        // wait a little for the connection to come back idle.
        if (auto pool = self.lock(); pool && !is_closed()) {
          asio::co_spawn(executor, cancel_and_return(std::move(pool), this, std::move(conn)), asio::detached);
        } else {
          discard(std::move(conn));
        }
        return;
      case Connection::ReturnState::in_transaction:
        // The borrower left a transaction open (a Transaction dropped
        // without commit). A destructor cannot wait, so the rollback runs in
        // the background: meanwhile the connection counts as open but is
        // not idle, and if the rollback fails it is discarded.
        if (auto pool = self.lock(); pool && !is_closed()) {
          asio::co_spawn(executor, roll_back_and_return(std::move(pool), this, std::move(conn)), asio::detached);
        } else {
          discard(std::move(conn));
        }
        return;
      case Connection::ReturnState::reusable:
        recycle(std::move(conn));
        return;
    }
  }

  // PQcancel blocks (it opens a connection of its own and waits for the
  // server to close it), so it runs on the set-up threads; `delivered` is
  // cancelled, on its own thread, once the server has taken the request.
  // When as many cancels as allowed are already under way (the server is not
  // answering them), none is sent and the answer is false.
  bool send_cancel(const Connection& conn, std::shared_ptr<asio::steady_timer> delivered) {
    auto handle = conn.cancel_handle();
    if (!handle) return false;
    {
      std::lock_guard lock(mutex);
      if (cancelling + 1 >= connector_threads(options)) return false;
      ++cancelling;
    }
    asio::post(connector, [weak = self, shard = this, handle = std::move(handle), delivered = std::move(delivered)] {
      char message[256];
      (void)PQcancel(handle.get(), message, sizeof message);
      if (auto pool = weak.lock()) {
        {
          std::lock_guard lock(shard->mutex);
          --shard->cancelling;
        }
        asio::post(delivered->get_executor(), [delivered] { delivered->cancel(); });
      }
    });
    return true;
  }

  // `pool` keeps `shard` alive. A cancel request that reaches the server
  // after the statement has ended by itself would end whatever statement
  // the connection runs next, so the connection is lent again only once its
  // cancel has been delivered and the statement's end read. A ping then
  // takes a cancel that is processed a moment late; if it fails, the
  // connection is closed instead.
  static asio::awaitable<void> cancel_and_return(std::shared_ptr<Pool> pool, Impl* shard,
                                                 std::unique_ptr<Connection> conn) {
    auto delivered = std::make_shared<asio::steady_timer>(shard->executor, Clock::now() + drain_timeout);
    if (!shard->send_cancel(*conn, delivered)) {
      // No cancel: the statement may still end by itself in a moment.
      co_await drain_and_return(std::move(pool), shard, std::move(conn));
      co_return;
    }
    boost::system::error_code ec;
    co_await delivered->async_wait(use_ec(ec));
    const bool cancel_delivered = ec == asio::error::operation_aborted;
    if (!cancel_delivered || !co_await conn->drain(Clock::now() + drain_timeout) ||
        !co_await conn->ping(Clock::now() + drain_timeout)) {
      shard->discard(std::move(conn));
      co_return;
    }
    shard->give_back(std::move(conn));  // it may still need a rollback
  }

  // `pool` keeps `shard` alive, here and below.
  static asio::awaitable<void> drain_and_return([[maybe_unused]] std::shared_ptr<Pool> pool, Impl* shard,
                                                std::unique_ptr<Connection> conn) {
    const bool drained = co_await conn->drain(Clock::now() + drain_timeout);
    if (drained) {
      shard->give_back(std::move(conn));  // it may still need a rollback
    } else {
      shard->discard(std::move(conn));
    }
  }

  static asio::awaitable<void> roll_back_and_return([[maybe_unused]] std::shared_ptr<Pool> pool, Impl* shard,
                                                    std::unique_ptr<Connection> conn) {
    auto rolled_back = co_await conn->execute("ROLLBACK", Clock::now() + shard->options.connect_timeout);
    if (rolled_back && conn->state_on_return() == Connection::ReturnState::reusable) {
      shard->recycle(std::move(conn));
    } else {
      shard->discard(std::move(conn));
    }
  }

  // A sound connection goes to the first waiter, else becomes idle.
  void recycle(std::unique_ptr<Connection> conn) {
    const auto now = Clock::now();
    if (now - conn->created_at() < options.max_lifetime) {
      std::lock_guard lock(mutex);
      if (!closed) {
        if (!waiters.empty()) {
          auto waiter = std::move(waiters.front());
          waiters.pop_front();
          waiter->connection = std::move(conn);
          serve(*waiter);
        } else {
          conn->mark_idle(now);
          idle.push_back(std::move(conn));
        }
        return;
      }
    }
    discard(std::move(conn));
  }

  // Closes a connection. Its slot goes to a waiter, if any, as a new one.
  // While the database is unreachable, a waiter that would need the
  // replacement fails at once instead.
  void discard(std::unique_ptr<Connection> conn) {
    bool replace = false;
    {
      std::lock_guard lock(mutex);
      --open;
      if (!closed && !waiters.empty() && open < options.max_connections) {
        if (may_connect(Clock::now())) {
          reserve_attempt();
          replace = true;
        } else {
          auto waiter = std::move(waiters.front());
          waiters.pop_front();
          waiter->error = last_failure;
          serve(*waiter);
        }
      }
    }
    conn.reset();
    if (replace) start_connect();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }

  void reap() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& c) { return !expired(*c, now); });
      std::move(keep, idle.end(), std::back_inserter(doomed));
      idle.erase(keep, idle.end());
      open -= static_cast<std::uint32_t>(doomed.size());
    }
    // `doomed` closes its connections here, outside the lock.
  }

  void start_reaper() {
    asio::co_spawn(reaper->strand, reap_periodically(self, this, reaper, sweep_interval(options)), asio::detached);
  }

  // A live `weak` keeps `shard` alive.
  static asio::awaitable<void> reap_periodically(std::weak_ptr<Pool> weak, Impl* shard, std::shared_ptr<Reaper> reaper,
                                                 Clock::duration interval) {
    while (!reaper->stopped) {
      reaper->timer.expires_after(interval);
      co_await reaper->timer.async_wait(as_result);
      if (reaper->stopped) break;
      auto pool = weak.lock();
      if (!pool) break;
      shard->reap();
    }
  }

  void close() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      doomed.swap(idle);
      open -= static_cast<std::uint32_t>(doomed.size());
      for (auto& waiter : waiters) {
        waiter->error = closed_error();
        serve(*waiter);
      }
      waiters.clear();
    }
    asio::post(reaper->strand, [reaper = reaper] {
      reaper->stopped = true;
      reaper->timer.cancel();
    });
  }
};

Pool::Pool(std::vector<std::unique_ptr<Impl>> shards) : shards_(std::move(shards)) {}

Pool::~Pool() { close(); }

Pool::Impl& Pool::local_shard() const { return *shards_[http::IoThreads::current() % shards_.size()]; }

asio::awaitable<std::expected<std::shared_ptr<Pool>, Error>> Pool::open(asio::any_io_executor executor,
                                                                        std::string url, PoolOptions options) {
  std::vector<asio::any_io_executor> executors{std::move(executor)};
  co_return co_await open(std::move(executors), std::move(url), options);
}

asio::awaitable<std::expected<std::shared_ptr<Pool>, Error>> Pool::open(std::vector<asio::any_io_executor> executors,
                                                                        std::string url, PoolOptions options) {
  if (options.max_connections == 0)
    co_return std::unexpected(Error::of(ErrorKind::usage, "max_connections must be at least 1"));
  if (executors.empty()) co_return std::unexpected(Error::of(ErrorKind::usage, "a pool needs an executor"));
  // A malformed URL is reported in libpq's words before anything starts.
  auto target = connect_target(url, options.statement_timeout);
  if (!target) co_return std::unexpected(std::move(target.error()));

  // The connections are shared out evenly; with fewer connections than
  // threads, the later threads share the earlier threads' shards.
  const std::size_t count = std::min<std::size_t>(executors.size(), options.max_connections);
  std::vector<std::unique_ptr<Impl>> shards;
  for (std::size_t i = 0; i < count; ++i) {
    PoolOptions shard_options = options;
    shard_options.max_connections =
        static_cast<std::uint32_t>(options.max_connections / count + (i < options.max_connections % count ? 1 : 0));
    shards.push_back(std::make_unique<Impl>(i, executors[i], *target, shard_options));
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(shards)));
  for (auto& shard : pool->shards_) {
    shard->self = pool;
    shard->start_reaper();
  }
  // One connection up front, so that an unreachable database fails here
  // (at once when refused, at the latest after the connect timeout).
  auto first = co_await pool->shards_.front()->acquire();
  if (!first) {
    pool->close();
    co_return std::unexpected(std::move(first.error()));
  }
  pool->give_back(std::move(*first));
  co_return pool;
}

asio::awaitable<std::expected<PooledConnection, Error>> Pool::acquire() {
  auto self = shared_from_this();
  // A cancelled caller gets an error value rather than an exception from a
  // later co_await in here.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto started = Clock::now();
  auto conn = co_await local_shard().acquire();
  co_await asio::this_coro::throw_if_cancelled(previous);
  if (!conn) {
    metrics::statement_failed(static_cast<std::size_t>(conn.error().kind));
    co_return std::unexpected(std::move(conn.error()));
  }
  metrics::pool_wait(Clock::now() - started);
  co_return PooledConnection(std::move(self), std::move(*conn));
}

asio::awaitable<std::expected<Result, Error>> Pool::query(std::string_view sql, const Params& params,
                                                          QueryOptions options) {
  auto conn = co_await acquire();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Cancelled while waiting, after a connection had been found for us.
  if (Impl::cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  co_return co_await conn->query(sql, params, options);
}

asio::awaitable<BatchResults> Pool::query_batch(std::span<const Statement> statements, QueryOptions options) {
  Impl& shard = local_shard();
  const bool quick = options.quick && shard.shares_here();
  // A statement the server forgot fails once on the shared connection, which
  // then forgets it too: the batch runs again, prepared anew.
  for (int attempt = 0;; ++attempt) {
    BatchResults results;
    if (Connection* with_room = quick ? shard.shared_with_room() : nullptr) {
      results = co_await query_shared(*with_room, statements, options);
    } else {
      auto conn = co_await acquire();
      if (!conn) co_return BatchResults(statements.size(), std::unexpected(conn.error()));
      if (Impl::cancelled(co_await asio::this_coro::cancellation_state))
        co_return BatchResults(statements.size(), std::unexpected(cancelled_error()));
      // Not quick, or the shared connection is full: a connection of its own.
      if (!quick || shard.shared) co_return co_await conn->query_batch(statements, options);
      Connection& queue = shard.share(shared_from_this(), std::move(conn->conn_));
      results = co_await query_shared(queue, statements, options);
    }
    const bool forgotten = std::ranges::any_of(results, [](const auto& result) {
      return !result && result.error().sqlstate == sqlstate::invalid_sql_statement_name;
    });
    if (!forgotten || attempt > 0) co_return results;
  }
}

asio::awaitable<BatchResults> Pool::query_shared(Connection& shared, std::span<const Statement> statements,
                                                 QueryOptions options) {
  // Sent here and now; the answer is awaited below.
  auto answer = shared.queue_batch(statements, statement_deadline(options));
  // A cancelled caller gets an error value rather than an exception.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto results = co_await std::move(answer);
  co_await asio::this_coro::throw_if_cancelled(previous);
  for (const auto& result : results) {
    if (!result) metrics::statement_failed(static_cast<std::size_t>(result.error().kind));
  }
  co_return results;
}

asio::awaitable<std::expected<Transaction, Error>> Pool::begin() {
  auto conn = co_await acquire();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  if (Impl::cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  auto began = co_await conn->execute("BEGIN");
  if (!began) co_return std::unexpected(std::move(began.error()));
  co_return Transaction(std::move(*conn));
}

std::optional<Clock::time_point> Pool::statement_deadline(const QueryOptions& query) const {
  std::optional<Clock::time_point> deadline = query.deadline;
  const PoolOptions& options = shards_.front()->options;
  if (options.statement_timeout.count() > 0) {
    const auto ours = Clock::now() + options.statement_timeout + options.statement_grace;
    deadline = deadline ? std::min(*deadline, ours) : ours;
  }
  return deadline;
}

void Pool::close() {
  for (auto& shard : shards_) shard->close();
}

Pool::Stats Pool::stats() const {
  Stats total;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    total.open += shard->open;
    total.idle += static_cast<std::uint32_t>(shard->idle.size());
    total.waiting += static_cast<std::uint32_t>(shard->waiters.size());
    total.connecting += shard->connecting;
    total.connect_attempts += shard->connect_attempts;
  }
  return total;
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (conn) shards_[conn->shard()]->give_back(std::move(conn));
}

}  // namespace tarnwick::pg
