#include "host/pg/pool.hpp"

#include "host/completion.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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


// A coroutine waiting for a connection, queued in its own thread's shard.
// Whoever serves it (a returned or new connection, a failed connection
// attempt, close) takes it out of the queue, fills in the outcome and
// cancels the timer, which otherwise fires at the acquire deadline. All of
// this happens under that shard's mutex, as does the start of the wait.
struct Waiter {
  Waiter(asio::any_io_executor executor, Clock::time_point deadline, std::size_t shard_, Share share_)
      : timer(std::move(executor), deadline), shard(shard_), share(share_) {}
  asio::steady_timer timer;
  const std::size_t shard;  // the caller's, where its connection must end up
  const Share share;
  const Clock::time_point since = Clock::now();
  std::unique_ptr<Connection> connection;
  bool from_idle = false;  // the connection lay idle and is checked before use
  std::optional<Error> error;
  bool served = false;
};

// A connection that comes free while callers of its own thread wait goes to
// the longest of them, without a move, unless a caller of another thread
// came before them whose thread has no connection at all (while this one
// keeps one), or who has waited this much longer. Under load every
// thread has callers waiting, and serving strictly in arrival order moved
// nearly every connection on nearly every release (a hop to detach its
// socket, another back, a wake-up on a third thread): that halved the
// throughput of requests that hold two connections. A thread with fewer
// connections than its callers would use waits longer per caller but
// keeps its connections busy; evening the threads out by their waiting
// callers per connection was tried, and moved connections back and forth
// with every fluctuation. The age rule brings a connection to a thread
// whose own ones are all stuck in long statements.
constexpr auto move_after = std::chrono::milliseconds(10);

// How long an interrupted statement's connection may take to answer the
// cancel request before it is closed instead.
constexpr auto drain_timeout = std::chrono::seconds(2);

// What two atomics apart keeps them off each other's cache line.
constexpr std::size_t cache_line = 64;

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
  return std::clamp<std::size_t>(options.max_connections, 2, 4);
}

// Cancel requests under way, each on a thread of its own (see
// send_cancel). They outlive the pool when the server hangs, so what they
// share with it is kept alive by them; `open` turns false when the pool goes.
struct CancelLine {
  std::mutex mutex;
  std::uint32_t running = 0;
  bool open = true;
};

// Beyond this many unanswered cancel requests the server is not answering
// any: an interrupted statement's connection is closed instead.
constexpr std::uint32_t max_cancels_in_flight = 4;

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

// What the pool says about an outage, written once its mutex is released.
struct OutageLine {
  enum class What { none, began, continues, ended };
  What what = What::none;
  std::string cause;         // began: the diagnostic form of the failure that showed it
  Clock::duration lasted{};  // continues, ended: since it began
  std::uint64_t failed = 0;  // continues: calls failed since the last line; ended: during it

  void write() const {
    const auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    switch (what) {
      case What::none:
        return;
      case What::began:
        log::error("database unavailable: its calls fail until it is back", {{"e", cause}});
        return;
      case What::continues:
        log::error("database still unavailable", {{"for_ms", ms(lasted)}, {"failed_calls", std::to_string(failed)}});
        return;
      case What::ended:
        log::warn("database available again", {{"outage_ms", ms(lasted)}, {"failed_calls", std::to_string(failed)}});
        return;
    }
  }
};

// A failure that shows the database itself gone: the connection broke, or
// the server says it is shutting down, crashed or is starting up (57P01,
// 57P02, 57P03).
bool shows_outage(const Error& error) {
  return error.kind == ErrorKind::connection_lost || error.sqlstate.starts_with("57P");
}

// A failure that the database being unreachable explains besides: a
// statement or a connection attempt that ran out of time, a wait for a
// connection that none ended. While connections still work (an outage
// shown by one lost connection, not yet by a failed attempt) a timeout is
// the statement's own.
bool explained_by_unreachable(const Error& error) {
  return error.kind == ErrorKind::timeout || error.kind == ErrorKind::pool_wait_timed_out;
}

Error closed_error() { return Error::of(ErrorKind::pool_closed, "the connection pool is closed"); }

Error cancelled_error() { return Error::of(ErrorKind::cancelled, "cancelled while waiting for a database connection"); }

}  // namespace

void set_request_share(Share share) {
  if (const log::RequestContext* context = log::current_context()) context->bounded_pool_share = share == Share::bounded;
}

Share request_share() {
  const log::RequestContext* context = log::current_context();
  return context && context->bounded_pool_share ? Share::bounded : Share::full;
}

// What the shards share. Its mutex guards the budget of connections,
// connection set-up and every hand-over of a connection from one shard to
// another's caller; it is taken on the slow paths only: a caller whose
// shard has nothing idle, a connection that comes free while nobody of its
// own shard may have it (or another shard's caller comes first) and
// somebody elsewhere may. Waiters queue in their own shard, by way of the
// hub unless every connection is lent and none can be opened (the
// saturated case, where a hub taken by every caller would be the one lock
// all threads contend for). Lock order: the hub's mutex, then one shard's
// at a time.
struct Pool::Hub {
  Hub(ConnectTarget target_, PoolOptions options_)
      : target(std::move(target_)),
        options(options_),
        bounded_limit(std::max<std::uint32_t>(1, options.max_connections / 2)),
        connector(connector_threads(options)),
        reconnect_delay(options.reconnect_delay_min) {}

  ~Hub() {
    // Cancel requests still under way end on their own threads, later.
    {
      std::lock_guard lock(cancels->mutex);
      cancels->open = false;
    }
    // Set-ups not yet started are dropped; one in progress ends by its
    // deadline (or when its name lookup returns), then the threads join.
    connector.stop();
    connector.join();
  }

  const ConnectTarget target;
  const PoolOptions options;
  // Connections that callers of the bounded share may hold together.
  const std::uint32_t bounded_limit;
  asio::thread_pool connector;
  std::vector<Impl*> shards;  // set once by open()

  // The waiters of each share in all shards, read without the lock by the
  // shards' fast paths: a shard keeps an idle connection by itself only
  // while no waiter anywhere may have it (bounded waiters may not while
  // their share is taken, which keeps the fast paths fast under a flood of
  // them). Each atomic that some thread changes often has a cache line of
  // its own, so that reading another never waits for that line.
  alignas(cache_line) std::atomic<std::size_t> waiting_full{0};
  std::atomic<std::size_t> waiting_bounded{0};
  alignas(cache_line) std::atomic<bool> closed{false};
  // Lent to callers of the bounded share (flagged on the connection, so
  // that the slot comes free however the connection comes back).
  alignas(cache_line) std::atomic<std::uint32_t> bounded_in_use{0};

  bool try_take_bounded() {
    std::uint32_t held = bounded_in_use.load();
    while (held < bounded_limit) {
      if (bounded_in_use.compare_exchange_weak(held, held + 1)) return true;
    }
    return false;
  }

  mutable std::mutex mutex;
  // Connections established, being established, lent out or being rolled
  // back: never more than max_connections. Changed with the mutex held;
  // read without it by a caller that queues in its own shard.
  alignas(cache_line) std::atomic<std::uint32_t> open{0};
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
  // Cancel requests being sent (see send_cancel).
  const std::shared_ptr<CancelLine> cancels = std::make_shared<CancelLine>();

  // The host of a multi-host URL that the newest connection reached. When
  // a primary is wanted, connections to any other host are left over from
  // before a failover: the old primary may hang rather than refuse, so they
  // are closed instead of lent (see stale()).
  std::atomic<std::size_t> current_host{0};

  bool stale(const Connection& conn) const {
    return target.wants_primary && target.hosts.size() > 1 && conn.host() != current_host.load();
  }

  // The known outage: from the first lost connection or failed connection
  // attempt until a connection attempt succeeds. Its start, a summary now
  // and then and its end are the only lines logged about it; the calls it
  // fails are flagged (Error::during_outage) and logged quietly by their
  // callers. Meanwhile the probe (Impl::probe) runs.
  bool outage = false;
  Clock::time_point outage_since;
  Clock::time_point outage_reported_at;
  std::uint64_t outage_failed = 0;           // calls failed during this outage
  std::uint64_t outage_failed_reported = 0;  // of those, counted in a line already
  bool outage_demand = false;                // a call failed since the probe's last attempt
  bool probing = false;
  std::uint64_t outages = 0;
  std::uint64_t outage_failed_total = 0;

  // Counted before the shards are searched for an idle connection: a shard
  // that puts one back meanwhile sees the arrival and brings it to the hub,
  // or has put it back before the search reaches that shard. Counted off
  // again when the caller leaves the queue, or finds one without queueing.
  void note_arrival(Share share) { ++(share == Share::full ? waiting_full : waiting_bounded); }
  void note_departure(Share share) { --(share == Share::full ? waiting_full : waiting_bounded); }

  std::uint32_t waiting() const { return static_cast<std::uint32_t>(waiting_full.load() + waiting_bounded.load()); }

  // Without the lock: whether a shard may keep a connection idle.
  bool no_waiter_may_have_one() const {
    return waiting_full.load() == 0 && (waiting_bounded.load() == 0 || bounded_in_use.load() >= bounded_limit);
  }

  // While the database is unreachable only the probe makes attempts.
  bool may_connect() const { return !unreachable; }
  // When the last connection attempt succeeded (with the mutex held).
  Clock::time_point last_connected{};

  // Whether the probe must be started for the outage this begins.
  bool begin_outage(const Error& cause, Clock::time_point now, OutageLine& line) {
    if (outage) return false;
    outage = true;
    outage_since = outage_reported_at = now;
    outage_failed = outage_failed_reported = 0;
    ++outages;
    line = OutageLine{OutageLine::What::began, cause.debug()};
    if (probing) return false;
    probing = true;
    return true;
  }

  void count_outage_failure(Error& error) {
    error.during_outage = true;
    ++outage_failed;
    ++outage_failed_total;
    outage_demand = true;
  }

  OutageLine end_outage(Clock::time_point now) {
    if (!outage) return {};
    outage = false;
    outage_demand = false;
    return OutageLine{OutageLine::What::ended, {}, now - outage_since, outage_failed};
  }

  // A summary when the last line about the outage is old enough.
  OutageLine summarise_outage(Clock::time_point now) {
    if (!outage || now - outage_reported_at < options.outage_summary_interval) return {};
    OutageLine line{OutageLine::What::continues, {}, now - outage_since, outage_failed - outage_failed_reported};
    outage_failed_reported = outage_failed;
    outage_reported_at = now;
    return line;
  }

  void reserve_attempt() {
    ++open;
    ++connecting;
    ++connect_attempts;
  }

  bool eligible(const Waiter& waiter) const {
    return waiter.share == Share::full || bounded_in_use.load() < bounded_limit;
  }

  // Serves the waiter that may have a connection now (a bounded one has
  // taken its slot) by `serve_it`, called under its shard's lock once it is
  // out of the queue; false when nobody may have one. For a connection of
  // shard `home`: the longest waiter of `home` unless it has none, or a move
  // to one who came before it is worth its cost (see move_after); else the
  // longest anywhere.
  template <class ServeIt>
  bool serve_next(std::optional<std::size_t> home, const ServeIt& serve_it);

  // Whether a connection of shard `from`, whose callers wait too, should go
  // to shard `to` on that account: when `to` has none and `from` keeps one,
  // or when `from` holds more than its even part of the pool and `to` less.
  // Under even load the threads thus settle on an even split, which a
  // connection leaves only for a waiter much older than the local ones
  // (see move_after); left uneven, the threads with more connections serve
  // each of theirs more slowly.
  bool moving_helps(std::size_t from, std::size_t to) const;
  // A shard's even part of max_connections (the first ones get the rest).
  std::size_t even_part(std::size_t shard) const {
    const std::size_t count = shards.size();
    return options.max_connections / count + (shard < options.max_connections % count ? 1 : 0);
  }

  // Waiters that a connection could be lent to now.
  std::size_t eligible_waiters() const;

  static void serve(Waiter& waiter) {
    waiter.served = true;
    waiter.timer.cancel();
  }

  // With the waiter's shard's mutex held, as fail() below.
  void lend(Waiter& waiter, std::unique_ptr<Connection> conn, bool from_idle) {
    count_hand_over(*conn, waiter.shard);
    conn->set_lent_to_bounded(waiter.share == Share::bounded);
    waiter.connection = std::move(conn);
    waiter.from_idle = from_idle;
    serve(waiter);
  }

  // A connection of one shard handed to a caller of `to` (see Impl::owned).
  void count_hand_over(const Connection& conn, std::size_t to);

  void fail(Waiter& waiter, Error error) {
    if (waiter.share == Share::bounded) --bounded_in_use;  // the slot serve_next() took
    waiter.error = std::move(error);
    serve(waiter);
  }

  std::unique_ptr<Connection> take_idle(std::size_t preferred);
  void put_idle(std::unique_ptr<Connection> conn);
  bool any_idle() const;
  void rebalance();
  std::vector<std::size_t> replenish();
  void start_connects(const std::vector<std::size_t>& shards);
};

struct Pool::Impl {
  Impl(Hub& hub_, std::size_t index_, asio::any_io_executor executor_)
      : hub(hub_),
        index(index_),
        executor(std::move(executor_)),
        options(hub.options),
        reaper(std::make_shared<Reaper>(executor)),
        own_thread(options.one_thread_per_executor ? io_context_executor(executor) : std::nullopt) {}

  Hub& hub;
  const std::size_t index;  // of this shard in the pool
  const asio::any_io_executor executor;
  const PoolOptions& options;
  const std::shared_ptr<Reaper> reaper;
  std::weak_ptr<Pool> self;

  // The connection this shard's quick reads share while any of them is
  // queued on it (QueryOptions::quick). It has no lock: only coroutines of
  // the shard's own thread use it, and only they touch this pointer.
  std::unique_ptr<Connection> shared;
  const std::optional<asio::io_context::executor_type> own_thread;

  bool shares_here() const { return own_thread && own_thread->running_in_this_thread(); }

  Connection* shared_with_room() const {
    if (!shared || shared->broken() || shared->queued() >= max_shared_queue || hub.stale(*shared)) return nullptr;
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

  // The idle connections whose sockets this shard's executor watches, most
  // recently returned last, and the callers of this shard's thread that
  // wait for one. The mutex is this shard's own: other threads take it
  // only with the hub's (to take an idle connection when theirs has none,
  // to serve a waiter here with one of theirs), and a waiter's deadline or
  // cancellation.
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
  using WaiterQueue = std::deque<std::shared_ptr<Waiter>>;
  WaiterQueue waiters;  // first come, first served
  std::size_t waiting_full_here = 0;
  std::size_t waiting_bounded_here = 0;
  // Read by other shards without the lock: how many connections lie idle
  // here, and when the longest waiter here came (nobody_waits: none). On
  // lines of their own: the second changes with every caller that queues.
  static constexpr Clock::rep nobody_waits = std::numeric_limits<Clock::rep>::max();
  alignas(cache_line) std::atomic<std::uint32_t> idle_count{0};
  alignas(cache_line) std::atomic<Clock::rep> oldest_since{nobody_waits};

  // With the mutex held, as all below.
  void push_idle(std::unique_ptr<Connection> conn) {
    idle.push_back(std::move(conn));
    idle_count.store(static_cast<std::uint32_t>(idle.size()));
  }

  std::unique_ptr<Connection> pop_idle() {
    if (idle.empty()) return nullptr;
    auto conn = std::move(idle.back());
    idle.pop_back();
    idle_count.store(static_cast<std::uint32_t>(idle.size()));
    return conn;
  }

  // The longest waiter here that may have a connection now.
  WaiterQueue::iterator first_eligible() {
    const bool slot_free = hub.bounded_in_use.load() < hub.bounded_limit;
    return std::ranges::find_if(waiters, [&](const auto& w) { return w->share == Share::full || slot_free; });
  }

  // The caller has counted it with Hub::note_arrival.
  void enqueue(std::shared_ptr<Waiter> waiter) {
    ++(waiter->share == Share::full ? waiting_full_here : waiting_bounded_here);
    waiters.push_back(std::move(waiter));
    note_oldest();
  }

  void dequeue(WaiterQueue::iterator it) {
    const Share share = (*it)->share;
    --(share == Share::full ? waiting_full_here : waiting_bounded_here);
    waiters.erase(it);
    hub.note_departure(share);
    note_oldest();
  }

  // Takes it out of the queue if it is there.
  void remove(const Waiter& waiter) {
    auto it = std::ranges::find_if(waiters, [&](const auto& queued) { return queued.get() == &waiter; });
    if (it != waiters.end()) dequeue(it);
  }

  void note_oldest() {
    oldest_since.store(waiters.empty() ? nobody_waits : waiters.front()->since.time_since_epoch().count());
  }

  // Whether a caller of another shard who came before `since` should have
  // a connection of this shard rather than the local waiter who came then
  // (the rule of Hub::serve_next, which then decides).
  bool another_comes_first(Clock::time_point since) const {
    for (const Impl* other : hub.shards) {
      if (other == this) continue;
      const Clock::rep theirs = other->oldest_since.load();
      if (theirs == nobody_waits) continue;
      const Clock::time_point came{Clock::duration(theirs)};
      if (came + move_after < since || (came < since && hub.moving_helps(index, other->index))) return true;
    }
    return false;
  }
  // Open connections whose sockets this shard's executor watches (idle,
  // lent, or being rolled back or drained), or that are on their way here:
  // a connection handed to a caller of another shard counts there at once,
  // so that the releases before its move see where it went. Where
  // connections are lent is judged by it (Hub::moving_helps), so it need
  // not be exact at every instant.
  alignas(cache_line) std::atomic<std::uint32_t> owned{0};

  // What acquire() gets from one look at the pool.
  struct Ticket {
    std::unique_ptr<Connection> idle;
    std::shared_ptr<Waiter> waiter;
    std::vector<std::size_t> connect;  // shards to start a connection attempt on, whose slots are reserved
    std::optional<Error> failed;       // closed, or the database is known to be unreachable
  };

  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> acquire(Share share) {
    const auto deadline = Clock::now() + options.acquire_timeout;
    for (;;) {
      Ticket ticket = take_or_queue(share, deadline);
      if (ticket.failed) co_return std::unexpected(std::move(*ticket.failed));
      std::unique_ptr<Connection> found;
      bool from_idle = true;
      if (ticket.idle) {
        found = std::move(ticket.idle);
      } else {
        hub.start_connects(ticket.connect);
        // A cancellation that came before the wait could start finds no
        // operation to stop: leave the queue now.
        if (cancelled(co_await asio::this_coro::cancellation_state)) withdraw(*ticket.waiter);
        co_await wait(ticket.waiter);
        auto served = outcome(ticket.waiter);
        if (!served) co_return std::unexpected(std::move(served.error()));
        found = std::move(*served);
        from_idle = ticket.waiter->from_idle;
      }
      if (found->shard() != index) {
        found = co_await move_here(std::move(found));
        if (!found) continue;  // lost in the move, and discarded
      }
      if (!from_idle || co_await usable(*found, deadline)) co_return std::move(found);
      discard(std::move(found));  // a broken connection is never handed out
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
    }
  }

  Ticket take_or_queue(Share share, Clock::time_point deadline) {
    Ticket ticket;
    {
      std::lock_guard lock(mutex);
      // The busy path: an idle connection of our own while nobody of this
      // thread waits (a connection is idle while somebody elsewhere waits
      // for one only until the hub hands it over). A bounded caller goes
      // behind those of its share who wait.
      if (!idle.empty() && waiting_full_here == 0 && !hub.closed.load() &&
          (share == Share::full || (waiting_bounded_here == 0 && hub.try_take_bounded()))) {
        ticket.idle = pop_idle();
        ticket.idle->set_lent_to_bounded(share == Share::bounded);
        return ticket;
      }
      // The saturated path: every connection is lent and none can be
      // opened, so the hub has nothing to give; the caller queues here,
      // where the next connection that comes free on this thread finds it
      // (and recycle() brings one from elsewhere when its rules say so).
      if (!hub.closed.load() && hub.open.load() >= options.max_connections && !hub.any_idle()) {
        hub.note_arrival(share);
        ticket.waiter = std::make_shared<Waiter>(executor, deadline, index, share);
        enqueue(ticket.waiter);
      }
    }
    if (ticket.waiter) {
      // A connection put idle, or a slot freed, while this caller queued:
      // whoever does either looks for waiters afterwards, and this caller
      // looks for both after it is counted, so at least one of the two sees
      // the other.
      if (hub.any_idle() || hub.open.load() < options.max_connections) {
        std::lock_guard lock(hub.mutex);
        if (!hub.closed.load()) {
          hub.rebalance();
          ticket.connect = hub.replenish();
        }
      }
      return ticket;
    }
    std::lock_guard lock(hub.mutex);
    if (hub.closed.load()) {
      ticket.failed = closed_error();
      return ticket;
    }
    hub.note_arrival(share);
    // An idle connection anywhere, ours first. Idle connections only exist
    // while nobody waits who may have one (see rebalance), so taking one
    // never jumps the queue; a bounded caller needs a free slot.
    if (share == Share::full || hub.try_take_bounded()) {
      if (auto conn = hub.take_idle(index)) {
        hub.count_hand_over(*conn, index);
        hub.note_departure(share);
        conn->set_lent_to_bounded(share == Share::bounded);
        ticket.idle = std::move(conn);
        return ticket;
      }
      if (share == Share::bounded) --hub.bounded_in_use;  // not taken after all
    }
    const bool share_full = share == Share::bounded && hub.bounded_in_use.load() >= hub.bounded_limit;
    const bool needs_new = !share_full && hub.open < options.max_connections;
    if (needs_new && !hub.may_connect()) {
      hub.note_departure(share);
      ticket.failed = hub.last_failure;
      return ticket;
    }
    ticket.waiter = std::make_shared<Waiter>(executor, deadline, index, share);
    {
      std::lock_guard shard_lock(mutex);
      enqueue(ticket.waiter);
    }
    // A shard may have kept a connection idle while this bounded caller held
    // a slot it then gave back; whoever may have it now gets it.
    if (share == Share::bounded) hub.rebalance();
    ticket.connect = hub.replenish();
    return ticket;
  }

  // An idle connection of another shard comes over to this one. Its socket
  // leaves the other thread's io_context on that thread, where the reactor
  // that watches it runs (an Asio I/O object is only safe from one thread at
  // a time, and its reactor registration is part of it), and is then
  // watched here. That costs two hops, once per move; running every
  // statement on the connection's own thread instead would cost two hops
  // per statement for as long as the connection is lent, and split a
  // transaction's work across threads. Null when the socket could not be
  // moved; the connection is then discarded.
  asio::awaitable<std::unique_ptr<Connection>> move_here(std::unique_ptr<Connection> conn) {
    Impl& home = *hub.shards[conn->shard()];
    const int fd = co_await detach_on(home.executor, conn.get());
    conn->set_shard(index);
    if (auto attached = conn->attach_socket(executor, fd); !attached) {
      log::warn("moving a database connection between threads failed", {{"e", attached.error().debug()}});
      discard(std::move(conn));
      co_return nullptr;
    }
    co_return std::move(conn);
  }

  // Detaches the socket on `home` and resumes the caller on its own
  // executor. The caller's cancellation is ignored: a socket must not be
  // left half moved. (Not a coroutine with the lambda inline; see wait().)
  static asio::awaitable<int> detach_on(asio::any_io_executor home, Connection* conn) {
    auto initiate = [home, conn](auto handler) {
      asio::post(home, [conn, handler = std::move(handler)]() mutable {
        const int fd = conn->detach_socket();
        auto resume = asio::get_associated_executor(handler);
        asio::post(resume, [handler = std::move(handler), fd]() mutable { std::move(handler)(fd); });
      });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(initiate), asio::use_awaitable);
  }

  static bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  // The check before an idle connection is lent out; see PoolOptions.
  asio::awaitable<bool> usable(Connection& conn, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (expired(conn, now) || hub.stale(conn) || !conn.idle_and_quiet()) co_return false;
    if (now - conn.idle_since() >= options.test_after_idle)
      co_return co_await conn.ping(std::min(deadline, now + options.connect_timeout));
    co_return true;
  }

  bool expired(const Connection& conn, Clock::time_point now) const {
    return now - conn.created_at() >= options.max_lifetime || now - conn.idle_since() >= options.idle_timeout;
  }

  // Suspends until the waiter is served or its deadline passes. The wait is
  // started under the shard's mutex: a server that ran just before it would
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
          shard->remove(*waiting);
          waiting->error = cancelled_error();
          Hub::serve(*waiting);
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
    remove(*waiter);
    waiter->served = true;  // nothing can reach it any more
    return std::unexpected(Error::of(ErrorKind::pool_wait_timed_out,
                                     "timed out after " + std::to_string(options.acquire_timeout.count()) +
                                         " ms waiting for a database connection"));
  }

  void withdraw(Waiter& waiter) {
    std::lock_guard lock(mutex);
    if (waiter.served) return;
    remove(waiter);
    waiter.error = cancelled_error();
    Hub::serve(waiter);
  }

  // Runs one connection attempt whose slot reserve_attempt() took; the new
  // connection's socket is watched by this shard's executor.
  void start_connect() {
    // The work guard keeps the io_context running while set-up is under way.
    asio::post(hub.connector, [weak = self, shard = this, target = &hub.target, timeout = options.connect_timeout,
                               work = asio::make_work_guard(executor)]() mutable {
      const Clock::time_point started = Clock::now();
      auto result = establish_blocking(*target, timeout);
      const auto executor = work.get_executor();
      asio::post(executor, [weak, shard, started, result = std::move(result), work = std::move(work)]() mutable {
        // Without a pool, `result` closes the new connection by itself.
        if (auto pool = weak.lock()) shard->on_connected(std::move(result), started);
      });
    });
  }

  // `started`: when the attempt began. A failed attempt that began before
  // another one succeeded is old news (the server was still away when it
  // tried): it neither starts an outage nor marks the database unreachable.
  void on_connected(std::expected<Established, Error> result, Clock::time_point started) {
    std::uint64_t id;
    {
      std::lock_guard lock(hub.mutex);
      id = ++hub.next_connection_id;
    }
    const std::size_t host = result ? result->host : 0;
    auto conn = result ? Connection::adopt(executor, std::move(result->conn), id)
                       : std::expected<std::unique_ptr<Connection>, Error>(std::unexpected(std::move(result.error())));
    if (conn) {
      (*conn)->set_shard(index);
      (*conn)->set_host(host);
      hub.current_host.store(host);
      ++owned;
      OutageLine ended;
      {
        std::lock_guard lock(hub.mutex);
        --hub.connecting;
        hub.unreachable = false;
        hub.reconnect_delay = options.reconnect_delay_min;
        hub.last_connected = Clock::now();
        ended = hub.end_outage(hub.last_connected);
      }
      ended.write();
      recycle(std::move(*conn));
      return;
    }
    Error failure = std::move(conn.error());
    Clock::duration retry_in;
    OutageLine began;
    bool start_probing = false;
    {
      std::lock_guard lock(hub.mutex);
      const bool old_news = started < hub.last_connected;
      if (!hub.closed.load() && !old_news) start_probing = hub.begin_outage(failure, Clock::now(), began);
      --hub.open;
      --hub.connecting;
      // Attempts that were under way together when the server went away
      // fail together: they count as one, so that a burst of them does not
      // push the next attempt seconds past a server that is back at once.
      const auto now = Clock::now();
      if (!old_news) {
        if (!hub.unreachable || now >= hub.retry_at) {
          hub.retry_at = now + hub.reconnect_delay;
          hub.reconnect_delay = std::min<Clock::duration>(hub.reconnect_delay * 2, options.reconnect_delay_max);
        }
        hub.unreachable = true;
      }
      retry_in = hub.retry_at - now;
      hub.last_failure = failure;
      // The failure goes to the waiters that need a new connection, so that
      // an unreachable database fails requests with libpq's reason at once
      // rather than after the acquire timeout.
      (void)hub.replenish();
    }
    // The attempt that shows an outage gives its start line; the later ones
    // are part of it.
    if (began.what != OutageLine::What::none) {
      began.write();
    } else {
      log::debug("database connection attempt failed",
                 {{"e", failure.debug()},
                  {"retry_in_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(retry_in).count())}});
    }
    if (start_probing) start_probe();
  }

  void start_probe() { asio::co_spawn(executor, probe(self, this), asio::detached); }

  // During an outage: one connection attempt at a time, each on a tick of
  // `outage_probe_interval` while calls are failing (so that the pool finds
  // the database back within a tick of its return), else once the back-off
  // pause has passed; and the outage's summary lines. Ends with the outage
  // and the unreachable state, or with the pool. A live `weak` keeps
  // `shard` alive.
  static asio::awaitable<void> probe(std::weak_ptr<Pool> weak, Impl* shard) {
    asio::steady_timer tick(shard->executor);
    for (;;) {
      tick.expires_after(shard->options.outage_probe_interval);
      co_await tick.async_wait(as_result);
      auto pool = weak.lock();
      if (!pool) co_return;
      Hub& hub = shard->hub;
      bool attempt = false;
      OutageLine summary;
      {
        std::lock_guard lock(hub.mutex);
        if (hub.closed.load() || (!hub.outage && !hub.unreachable)) {
          hub.probing = false;
          co_return;
        }
        const auto now = Clock::now();
        if (hub.connecting == 0 && hub.open < hub.options.max_connections &&
            (hub.outage_demand || !hub.unreachable || now >= hub.retry_at)) {
          hub.reserve_attempt();
          hub.outage_demand = false;
          attempt = true;
        }
        summary = hub.summarise_outage(now);
      }
      summary.write();
      if (attempt) shard->start_connect();
    }
  }

  void give_back(std::unique_ptr<Connection> conn) {
    switch (conn->state_on_return()) {
      case Connection::ReturnState::unusable:
        discard(std::move(conn));
        return;
      case Connection::ReturnState::abandoned:
        // A statement was interrupted (deadline, or its caller went away)
        // and still runs on the server: ask the server to cancel it, and
        // wait a little for the connection to come back idle. Meanwhile it
        // still counts against its caller's share.
        if (auto pool = self.lock(); pool && !hub.closed.load()) {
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
        if (auto pool = self.lock(); pool && !hub.closed.load()) {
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
  // server to close it) without a time limit: a server that hangs never
  // closes it. So each runs on a thread of its own that nobody waits for,
  // not on the set-up threads, whose join at close would then wait for it
  // too. `delivered` is cancelled, on its own executor, once the server has
  // taken the request; otherwise its expiry gives up on the cancel. When
  // max_cancels_in_flight are already under way (the server is not
  // answering them), none is sent and the answer is false.
  bool send_cancel(const Connection& conn, const std::shared_ptr<asio::steady_timer>& delivered) {
    auto handle = conn.cancel_handle();
    if (!handle) return false;
    const std::shared_ptr<CancelLine> line = hub.cancels;
    {
      std::lock_guard lock(line->mutex);
      if (line->running >= max_cancels_in_flight) return false;
      ++line->running;
    }
    // The thread holds what it uses: the PGcancel (a self-contained copy of
    // the connection's address and key) and the line; the timer only
    // weakly, and it is touched only on its own executor, while the pool is
    // open.
    auto notify = [executor = delivered->get_executor(), timer = std::weak_ptr<asio::steady_timer>(delivered)] {
      asio::post(executor, [timer] {
        if (auto waiting = timer.lock()) waiting->cancel();
      });
    };
    try {
      std::thread([line, handle = std::move(handle), notify = std::move(notify)] {
        char message[256];
        (void)PQcancel(handle.get(), message, sizeof message);
        std::lock_guard lock(line->mutex);
        --line->running;
        if (line->open) notify();
      }).detach();
    } catch (const std::system_error&) {  // no thread to be had: no cancel
      std::lock_guard lock(line->mutex);
      --line->running;
      return false;
    }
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

  // A sound connection of this shard goes to a waiter that may have it (one
  // of this shard's unless another has waited much longer; see
  // move_after), else becomes idle here. Without the hub while it stays
  // with this thread.
  void recycle(std::unique_ptr<Connection> conn) {
    // The caller's slot of the bounded share comes free first: a waiter of
    // that share may be the one to get this connection.
    if (conn->lent_to_bounded()) {
      conn->set_lent_to_bounded(false);
      --hub.bounded_in_use;
    }
    const auto now = Clock::now();
    if (now - conn->created_at() >= options.max_lifetime || hub.stale(*conn)) {
      discard(std::move(conn));
      return;
    }
    bool parked = false;
    {
      std::lock_guard lock(mutex);
      if (!hub.closed.load()) {
        auto local = first_eligible();
        if (local == waiters.end()) {
          if (hub.no_waiter_may_have_one()) {
            conn->mark_idle(now);
            push_idle(std::move(conn));
            parked = true;
          }
        } else if (!another_comes_first((*local)->since) &&
                   ((*local)->share == Share::full || hub.try_take_bounded())) {
          auto waiter = *local;
          dequeue(local);
          hub.lend(*waiter, std::move(conn), false);
          return;
        }
      }
    }
    if (parked) {
      // A caller of another thread may have queued without the hub since
      // the look above (see take_or_queue): it is counted by now, or it
      // sees this connection idle.
      if (hub.no_waiter_may_have_one()) return;
      std::lock_guard lock(hub.mutex);
      if (!hub.closed.load()) hub.rebalance();
      return;
    }
    std::vector<std::size_t> connect;
    {
      std::lock_guard lock(hub.mutex);
      if (!hub.closed.load()) {
        if (!hub.serve_next(index, [&](Waiter& waiter) { hub.lend(waiter, std::move(conn), false); })) {
          conn->mark_idle(now);
          hub.put_idle(std::move(conn));
        }
        hub.rebalance();
        connect = hub.replenish();
      }
    }
    if (conn) discard(std::move(conn));  // the pool was closed
    hub.start_connects(connect);
  }

  // Closes a connection. Its slot goes to a waiter, if any, as a new one.
  // While the database is unreachable, a waiter that would need the
  // replacement fails at once instead.
  void discard(std::unique_ptr<Connection> conn) {
    std::vector<std::size_t> connect;
    {
      std::lock_guard lock(hub.mutex);
      --hub.open;
      --hub.shards[conn->shard()]->owned;
      if (conn->lent_to_bounded()) {
        conn->set_lent_to_bounded(false);
        --hub.bounded_in_use;
      }
      if (!hub.closed.load()) {
        hub.rebalance();
        connect = hub.replenish();
      }
    }
    conn.reset();
    hub.start_connects(connect);
  }

  void reap() {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& c) { return !expired(*c, now); });
      std::move(keep, idle.end(), std::back_inserter(doomed));
      idle.erase(keep, idle.end());
      idle_count.store(static_cast<std::uint32_t>(idle.size()));
    }
    if (doomed.empty()) return;
    std::vector<std::size_t> connect;
    {
      std::lock_guard lock(hub.mutex);
      hub.open -= static_cast<std::uint32_t>(doomed.size());
      owned -= static_cast<std::uint32_t>(doomed.size());
      if (!hub.closed.load()) connect = hub.replenish();
    }
    // `doomed` closes its connections here, outside the locks.
    doomed.clear();
    hub.start_connects(connect);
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

  // With the hub's mutex held: this shard's waiters fail, and its idle
  // connections leave.
  void close_idle(std::vector<std::unique_ptr<Connection>>& doomed) {
    std::lock_guard lock(mutex);
    while (!waiters.empty()) {
      auto waiter = waiters.front();
      dequeue(waiters.begin());
      waiter->error = closed_error();
      Hub::serve(*waiter);
    }
    for (auto& conn : idle) doomed.push_back(std::move(conn));
    hub.open -= static_cast<std::uint32_t>(idle.size());
    owned -= static_cast<std::uint32_t>(idle.size());
    idle.clear();
    idle_count.store(0);
  }

  void stop_reaper() {
    asio::post(reaper->strand, [reaper = reaper] {
      reaper->stopped = true;
      reaper->timer.cancel();
    });
  }
};

// With the hub's mutex held, as below. An idle connection, of the preferred
// shard if it has one.
std::unique_ptr<Connection> Pool::Hub::take_idle(std::size_t preferred) {
  for (std::size_t step = 0; step < shards.size(); ++step) {
    Impl& shard = *shards[(preferred + step) % shards.size()];
    // Under the shard's lock: a shard that puts one back without the hub
    // does so before this look or sees the caller counted (note_arrival).
    std::lock_guard lock(shard.mutex);
    if (auto conn = shard.pop_idle()) return conn;
  }
  return nullptr;
}

void Pool::Hub::count_hand_over(const Connection& conn, std::size_t to) {
  if (conn.shard() == to) return;
  --shards[conn.shard()]->owned;
  ++shards[to]->owned;
}

bool Pool::Hub::moving_helps(std::size_t from, std::size_t to) const {
  const std::size_t held_from = shards[from]->owned.load();  // this connection included
  const std::size_t held_to = shards[to]->owned.load();
  return (held_to == 0 && held_from >= 2) || (held_from > even_part(from) && held_to < even_part(to));
}

void Pool::Hub::put_idle(std::unique_ptr<Connection> conn) {
  Impl& home = *shards[conn->shard()];
  std::lock_guard lock(home.mutex);
  home.push_idle(std::move(conn));
}

bool Pool::Hub::any_idle() const {
  return std::ranges::any_of(shards, [](const Impl* shard) { return shard->idle_count.load() > 0; });
}

template <class ServeIt>
bool Pool::Hub::serve_next(std::optional<std::size_t> home, const ServeIt& serve_it) {
  struct Front {
    std::size_t shard;
    Clock::time_point since;
  };
  std::vector<Front> fronts;
  for (;;) {
    // Each shard's longest waiter that may have one, longest first. (A
    // caller that queues meanwhile without the hub is missed here; it then
    // finds the connection idle, see take_or_queue.)
    fronts.clear();
    for (Impl* shard : shards) {
      if (shard->oldest_since.load() == Impl::nobody_waits) continue;
      std::lock_guard lock(shard->mutex);
      auto it = shard->first_eligible();
      if (it != shard->waiters.end()) fronts.push_back({shard->index, (*it)->since});
    }
    if (fronts.empty()) return false;
    std::ranges::sort(fronts, {}, &Front::since);
    std::size_t chosen = fronts.front().shard;
    if (home) {
      const auto local = std::ranges::find(fronts, *home, &Front::shard);
      if (local != fronts.end()) {
        chosen = *home;
        for (auto it = fronts.begin(); it != local; ++it) {
          if (it->since + move_after < local->since || moving_helps(*home, it->shard)) {
            chosen = it->shard;
            break;
          }
        }
      }
    }
    Impl& shard = *shards[chosen];
    std::lock_guard lock(shard.mutex);
    auto it = shard.first_eligible();
    // It left meanwhile (cancelled, or out of time), or a caller on a busy
    // path took the last slot of the bounded share: look again.
    if (it == shard.waiters.end()) continue;
    if ((*it)->share == Share::bounded && !try_take_bounded()) continue;
    auto waiter = *it;
    shard.dequeue(it);
    serve_it(*waiter);
    return true;
  }
}

std::size_t Pool::Hub::eligible_waiters() const {
  std::size_t full = 0;
  std::size_t bounded = 0;
  for (const Impl* shard : shards) {
    std::lock_guard lock(shard->mutex);
    full += shard->waiting_full_here;
    bounded += shard->waiting_bounded_here;
  }
  const std::uint32_t held = bounded_in_use.load();
  return full + std::min<std::size_t>(bounded, held < bounded_limit ? bounded_limit - held : 0);
}

// The fairness path: while a waiter may have a connection and one lies idle
// in any shard, it gets it (it moves to the waiter's thread when the waiter
// wakes; a waiter of the connection's own shard comes first). Needed
// whenever a bounded slot comes free, and whenever a connection becomes
// idle while somebody waits.
void Pool::Hub::rebalance() {
  while (!no_waiter_may_have_one() && any_idle()) {
    auto conn = take_idle(0);
    if (!conn) return;
    const std::size_t home = conn->shard();
    if (!serve_next(home, [&](Waiter& waiter) { lend(waiter, std::move(conn), true); })) {
      // Nobody it found may have it; but a caller that queued without the
      // hub after its shard was looked at is counted now, or sees this
      // connection idle again: the condition above tells.
      put_idle(std::move(conn));
    }
  }
}

// The connection attempts that waiters need beyond those under way, each
// with its slot reserved, on the shards of the waiters they are for; the
// caller starts them once the mutex is released. While the database is
// unreachable, the longest waiter that needs one fails instead.
std::vector<std::size_t> Pool::Hub::replenish() {
  std::vector<std::size_t> connect;
  if (open >= options.max_connections) return connect;  // the busy case: no scan of the waiters
  const std::size_t needed = eligible_waiters();
  if (needed <= connecting) return connect;
  if (!may_connect()) {
    // Only the probe connects now: whoever would need a new connection
    // fails at once, with the last attempt's reason.
    std::size_t doomed = std::min<std::size_t>(needed - connecting, options.max_connections - open.load());
    for (; doomed > 0; --doomed) {
      if (!serve_next(std::nullopt, [&](Waiter& waiter) { fail(waiter, last_failure); })) break;
    }
    return connect;
  }
  // The waiters that may have one, in the order they came.
  struct Queued {
    Clock::time_point since;
    std::size_t shard;
  };
  std::vector<Queued> queued;
  for (const Impl* shard : shards) {
    std::lock_guard lock(shard->mutex);
    for (const auto& waiter : shard->waiters) {
      if (eligible(*waiter)) queued.push_back({waiter->since, shard->index});
    }
  }
  std::ranges::sort(queued, {}, &Queued::since);
  std::size_t skip = connecting;  // the longest waiters have attempts under way
  for (const auto& waiter : queued) {
    if (connecting >= needed || open >= options.max_connections) break;
    if (skip > 0) {
      --skip;
      continue;
    }
    reserve_attempt();
    connect.push_back(waiter.shard);
    if (unreachable || outage) break;  // one attempt at a time while the database is in doubt
  }
  return connect;
}

void Pool::Hub::start_connects(const std::vector<std::size_t>& connect) {
  for (const std::size_t shard : connect) shards[shard]->start_connect();
}

Pool::Pool(std::unique_ptr<Hub> hub, std::vector<std::unique_ptr<Impl>> shards)
    : hub_(std::move(hub)), shards_(std::move(shards)) {}

Pool::~Pool() {
  close();
  shards_.clear();  // before the hub they refer to
}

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

  // A shard per thread, each with no connection of its own: connections
  // open where they are needed and move to where they are wanted.
  auto hub = std::make_unique<Hub>(std::move(*target), options);
  std::vector<std::unique_ptr<Impl>> shards;
  for (std::size_t i = 0; i < executors.size(); ++i) {
    shards.push_back(std::make_unique<Impl>(*hub, i, executors[i]));
    hub->shards.push_back(shards.back().get());
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(hub), std::move(shards)));
  for (auto& shard : pool->shards_) {
    shard->self = pool;
    shard->start_reaper();
  }
  // One connection up front, so that an unreachable database fails here
  // (at once when refused, at the latest after the connect timeout).
  auto first = co_await pool->shards_.front()->acquire(Share::full);
  if (!first) {
    pool->close();
    co_return std::unexpected(std::move(first.error()));
  }
  pool->give_back(std::move(*first));
  co_return pool;
}

asio::awaitable<std::expected<PooledConnection, Error>> Pool::acquire() { return acquire(request_share()); }

asio::awaitable<std::expected<PooledConnection, Error>> Pool::acquire(Share share) {
  auto self = shared_from_this();
  // A cancelled caller gets an error value rather than an exception from a
  // later co_await in here.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto started = Clock::now();
  auto conn = co_await local_shard().acquire(share);
  co_await asio::this_coro::throw_if_cancelled(previous);
  if (!conn) {
    metrics::statement_failed(static_cast<std::size_t>(conn.error().kind));
    note_failure(conn.error());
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
      // The connection that quick reads share serves every caller's, and
      // none holds it for long: it is not counted against a share.
      const Share share = quick ? Share::full : request_share();
      auto conn = co_await acquire(share);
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
  note_failures(results);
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
  const PoolOptions& options = hub_->options;
  if (options.statement_timeout.count() > 0) {
    const auto ours = Clock::now() + options.statement_timeout + options.statement_grace;
    deadline = deadline ? std::min(*deadline, ours) : ours;
  }
  return deadline;
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(hub_->mutex);
    if (hub_->closed.load()) return;
    hub_->closed.store(true);
    for (auto& shard : shards_) shard->close_idle(doomed);
  }
  for (auto& shard : shards_) shard->stop_reaper();
  // `doomed` closes its connections here, outside the locks.
}

Pool::Stats Pool::stats() const {
  Stats total;
  std::lock_guard lock(hub_->mutex);
  total.open = hub_->open;
  total.waiting = hub_->waiting();
  total.connecting = hub_->connecting;
  total.connect_attempts = hub_->connect_attempts;
  total.bounded_in_use = hub_->bounded_in_use.load();
  total.bounded_limit = hub_->bounded_limit;
  total.outage = hub_->outage;
  total.outages = hub_->outages;
  total.outage_failed_calls = hub_->outage_failed_total;
  for (const auto& shard : shards_) {
    std::lock_guard shard_lock(shard->mutex);
    total.idle += static_cast<std::uint32_t>(shard->idle.size());
  }
  return total;
}

void Pool::note_failure(Error& error) {
  const bool shows = shows_outage(error);
  if (error.during_outage || (!shows && !explained_by_unreachable(error))) return;
  OutageLine began;
  bool start_probing = false;
  {
    std::lock_guard lock(hub_->mutex);
    if (hub_->closed.load()) return;
    if (!shows && !hub_->unreachable) return;
    if (!hub_->outage) start_probing = hub_->begin_outage(error, Clock::now(), began);
    hub_->count_outage_failure(error);
  }
  began.write();
  if (start_probing) local_shard().start_probe();
}

void Pool::note_failures(BatchResults& results) {
  // A batch is one call: the first failure counts, the others follow it.
  auto first = std::ranges::find_if(results, [](const auto& result) { return !result.has_value(); });
  if (first == results.end()) return;
  note_failure(first->error());
  if (!first->error().during_outage) return;
  for (auto& result : results) {
    if (!result && (shows_outage(result.error()) || explained_by_unreachable(result.error())))
      result.error().during_outage = true;
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (conn) shards_[conn->shard()]->give_back(std::move(conn));
}

}  // namespace tarnwick::pg
