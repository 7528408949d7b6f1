#include "host/pg/pool.hpp"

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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/pg/connection.hpp"
#include "host/pg/connector.hpp"
#include "host/trim.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto await_tuple = asio::as_tuple(asio::use_awaitable);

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

// The periodic sweep that closes connections idle or alive for too long.
// Its timer is only touched on its strand, so stopping cannot race a wait.
struct Reaper {
  explicit Reaper(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

// Connection set-up is rare (start-up, after a restart, after idle or
// lifetime expiry), so a few threads serve even a burst well.
std::size_t connector_threads(const PoolOptions& options) {
  return std::clamp<std::size_t>(options.max_connections, 1, 4);
}

Clock::duration sweep_interval(const PoolOptions& options) {
  const auto shortest = std::min(options.idle_timeout, options.max_lifetime);
  return std::clamp<Clock::duration>(shortest / 2, std::chrono::milliseconds(5), std::chrono::seconds(30));
}

Error closed_error() { return Error{"the connection pool is closed", {}}; }

}  // namespace

struct Pool::Impl {
  Impl(asio::any_io_executor executor_, std::string url_, PoolOptions options_)
      : executor(std::move(executor_)),
        url(std::move(url_)),
        options(options_),
        connector(connector_threads(options)),
        reaper(std::make_shared<Reaper>(executor)) {}

  ~Impl() {
    // Set-ups not yet started are dropped; one in progress ends by its
    // deadline (or when its name lookup returns), then the threads join.
    connector.stop();
    connector.join();
  }

  const asio::any_io_executor executor;
  const std::string url;
  const PoolOptions options;
  // Where connection set-up runs, off the request threads (connector.hpp).
  asio::thread_pool connector;
  const std::shared_ptr<Reaper> reaper;
  std::weak_ptr<Pool> self;

  // Guards everything below. Held for a few steps only, never across a
  // suspension, and never while a connection is closed (PQfinish writes).
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters;    // first come, first served
  // Connections established, being established, lent out or being rolled
  // back: never more than max_connections.
  std::uint32_t open = 0;
  bool closed = false;

  // What acquire() gets from one look at the pool.
  struct Ticket {
    std::unique_ptr<Connection> idle;
    std::shared_ptr<Waiter> waiter;
    bool connect = false;  // the waiter reserved a slot for a new connection
    bool closed = false;
  };

  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> acquire() {
    const auto deadline = Clock::now() + options.acquire_timeout;
    for (;;) {
      Ticket ticket = take_or_queue(deadline);
      if (ticket.closed) co_return std::unexpected(closed_error());
      if (ticket.idle) {
        if (co_await usable(*ticket.idle, deadline)) co_return std::move(ticket.idle);
        discard(std::move(ticket.idle));  // a broken connection is never handed out
        continue;
      }
      if (ticket.connect) start_connect();
      co_await wait(ticket.waiter);
      co_return outcome(ticket.waiter);
    }
  }

  Ticket take_or_queue(Clock::time_point deadline) {
    std::lock_guard lock(mutex);
    Ticket ticket;
    if (closed) {
      ticket.closed = true;
      return ticket;
    }
    // Idle connections only exist while nobody waits (a returned connection
    // goes to the first waiter), so taking one never jumps the queue.
    if (!idle.empty() && waiters.empty()) {
      ticket.idle = std::move(idle.back());
      idle.pop_back();
      return ticket;
    }
    ticket.waiter = std::make_shared<Waiter>(executor, deadline);
    waiters.push_back(ticket.waiter);
    if (open < options.max_connections) {
      ++open;
      ticket.connect = true;
    }
    return ticket;
  }

  // The check before an idle connection is lent out; see PoolOptions.
  asio::awaitable<bool> usable(Connection& conn, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (expired(conn, now) || !conn.idle_and_quiet()) co_return false;
    if (now - conn.idle_since() >= options.test_after_idle) co_return co_await conn.ping(deadline);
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
  asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter) {
    auto start_waiting = [this, waiter = std::move(waiter)](auto handler) {
      std::lock_guard lock(mutex);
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
    return std::unexpected(Error{"timed out after " + std::to_string(options.acquire_timeout.count()) +
                                     " ms waiting for a database connection",
                                 {}});
  }

  // Called with the mutex held.
  static void serve(Waiter& waiter) {
    waiter.served = true;
    waiter.timer.cancel();
  }

  void start_connect() {
    const auto deadline = Clock::now() + options.acquire_timeout;
    // The work guard keeps the io_context running while set-up is under way.
    asio::post(connector, [weak = self, url = url, deadline, work = asio::make_work_guard(executor)]() mutable {
      auto result = establish_blocking(url, deadline);
      const auto executor = work.get_executor();
      asio::post(executor, [weak, result = std::move(result), work = std::move(work)]() mutable {
        // Without a pool, `result` closes the new connection by itself.
        if (auto pool = weak.lock()) pool->impl_->on_connected(std::move(result));
      });
    });
  }

  void on_connected(std::expected<PgConnPtr, Error> result) {
    auto conn = result ? Connection::adopt(executor, std::move(*result))
                       : std::expected<std::unique_ptr<Connection>, Error>(std::unexpected(std::move(result.error())));
    if (conn) {
      recycle(std::move(*conn));
      return;
    }
    std::lock_guard lock(mutex);
    --open;
    // The failure goes to the longest waiter, so that an unreachable
    // database fails requests with libpq's reason at once rather than after
    // the acquire timeout.
    if (!waiters.empty()) {
      auto waiter = std::move(waiters.front());
      waiters.pop_front();
      waiter->error = std::move(conn.error());
      serve(*waiter);
    }
  }

  void give_back(std::unique_ptr<Connection> conn) {
    switch (conn->state_on_return()) {
      case Connection::ReturnState::unusable:
        discard(std::move(conn));
        return;
      case Connection::ReturnState::in_transaction:
        // The borrower left a transaction open (a Transaction dropped
        // without commit). A destructor cannot wait, so the rollback runs in
        // the background: meanwhile the connection counts as open but is
        // not idle, and if the rollback fails it is discarded.
        if (auto pool = self.lock(); pool && !is_closed()) {
          asio::co_spawn(executor, roll_back_and_return(std::move(pool), std::move(conn)), asio::detached);
        } else {
          discard(std::move(conn));
        }
        return;
      case Connection::ReturnState::reusable:
        recycle(std::move(conn));
        return;
    }
  }

  static asio::awaitable<void> roll_back_and_return(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) {
    auto rolled_back = co_await conn->execute("ROLLBACK");
    if (rolled_back && conn->state_on_return() == Connection::ReturnState::reusable) {
      pool->impl_->recycle(std::move(conn));
    } else {
      pool->impl_->discard(std::move(conn));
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
  void discard(std::unique_ptr<Connection> conn) {
    bool replace = false;
    {
      std::lock_guard lock(mutex);
      --open;
      if (!closed && !waiters.empty() && open < options.max_connections) {
        ++open;
        replace = true;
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
    asio::co_spawn(reaper->strand, reap_periodically(self, reaper, sweep_interval(options)), asio::detached);
  }

  static asio::awaitable<void> reap_periodically(std::weak_ptr<Pool> weak, std::shared_ptr<Reaper> reaper,
                                                 Clock::duration interval) {
    while (!reaper->stopped) {
      reaper->timer.expires_after(interval);
      co_await reaper->timer.async_wait(await_tuple);
      if (reaper->stopped) break;
      auto pool = weak.lock();
      if (!pool) break;
      pool->impl_->reap();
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

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { impl_->close(); }

asio::awaitable<std::expected<std::shared_ptr<Pool>, Error>> Pool::open(asio::any_io_executor executor,
                                                                        std::string url, PoolOptions options) {
  if (options.max_connections == 0) co_return std::unexpected(Error{"max_connections must be at least 1", {}});
  // A malformed URL is reported in libpq's words before anything starts.
  char* parse_error = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &parse_error)) {
    PQconninfoFree(parsed);
  } else {
    std::string message(trim::trailing(parse_error ? parse_error : "invalid connection URL", "\n"));
    PQfreemem(parse_error);
    co_return std::unexpected(Error{std::move(message), {}});
  }

  std::shared_ptr<Pool> pool(new Pool(std::make_unique<Impl>(std::move(executor), std::move(url), options)));
  pool->impl_->self = pool;
  pool->impl_->start_reaper();
  // One connection up front, so that an unreachable database fails here
  // (at once when refused, at the latest after the acquire timeout).
  auto first = co_await pool->impl_->acquire();
  if (!first) {
    pool->close();
    co_return std::unexpected(std::move(first.error()));
  }
  pool->give_back(std::move(*first));
  co_return pool;
}

asio::awaitable<std::expected<PooledConnection, Error>> Pool::acquire() {
  auto self = shared_from_this();
  auto conn = co_await impl_->acquire();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return PooledConnection(std::move(self), std::move(*conn));
}

asio::awaitable<std::expected<Result, Error>> Pool::query(std::string_view sql, const Params& params) {
  auto conn = co_await acquire();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return co_await conn->query(sql, params);
}

asio::awaitable<std::expected<Result, Error>> Pool::query_planned_per_run(std::string_view sql, const Params& params) {
  auto conn = co_await acquire();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return co_await conn->query_planned_per_run(sql, params);
}

asio::awaitable<std::expected<Transaction, Error>> Pool::begin() {
  auto conn = co_await acquire();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto began = co_await conn->execute("BEGIN");
  if (!began) co_return std::unexpected(std::move(began.error()));
  co_return Transaction(std::move(*conn));
}

void Pool::close() { impl_->close(); }

Pool::Stats Pool::stats() const {
  std::lock_guard lock(impl_->mutex);
  return Stats{impl_->open, static_cast<std::uint32_t>(impl_->idle.size()),
               static_cast<std::uint32_t>(impl_->waiters.size())};
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (conn) impl_->give_back(std::move(conn));
}

}  // namespace tarnwick::pg
