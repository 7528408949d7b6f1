/*
 * Exchanges short text events between processes over one PostgreSQL connection. run() connects on
 * the channel's own connector thread, then hands the connection to serve(), which loops on the
 * executor: flush, take in results and notifications, send the next event or a ping, sleep.
 * Publishers on other threads reach that loop only through the locked queue waiting_ and a posted
 * wake(). Socket readiness, new events and stop() all end the same sleep, after which the loop
 * looks at its state afresh. At most one command is in flight at a time, and the first one is
 * LISTEN.
 */
#include "host/pg/notify_channel.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/hex.hpp"
#include "host/logging.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* notify_sql = "SELECT pg_notify($1,$2)";

// The tag must not contain a space, because deliver() takes everything before the first space as
// the sender.
std::string random_tag() {
  std::random_device device;
  std::string tag;
  for (int i = 0; i < 8; ++i) hex::append_byte(tag, static_cast<unsigned char>(device()));
  return tag;
}

std::string error_text(PGconn* conn) { return libpq_error(conn).message; }

}  // namespace

// The constructor is private, and the object must live in a shared_ptr because start(), stop() and
// the socket wait call shared_from_this().
std::shared_ptr<NotifyChannel> NotifyChannel::create(asio::any_io_executor executor, std::string url,
                                                     NotifyChannelOptions options) {
  return std::shared_ptr<NotifyChannel>(new NotifyChannel(std::move(executor), std::move(url), std::move(options)));
}

NotifyChannel::NotifyChannel(asio::any_io_executor executor, std::string url, NotifyChannelOptions options)
    : executor_(executor),
      url_(std::move(url)),
      options_(std::move(options)),
      tag_(random_tag()),
      wake_timer_(executor),
      socket_(executor),
      finished_timer_(executor) {}

// Waits for work still running on the connector thread before the other members are destroyed.
NotifyChannel::~NotifyChannel() { connector_.join(); }

// A second handler for the same kind replaces the first, whereas link handlers add up and are
// called in the order they were registered.
void NotifyChannel::subscribe(std::string kind, Handler handler) { handlers_[std::move(kind)] = std::move(handler); }

void NotifyChannel::on_link(LinkHandler handler) { link_handlers_.push_back(std::move(handler)); }

void NotifyChannel::start() {
  // Cleared before the coroutine is spawned, so that a close() after start() waits for run()
  // instead of finding the channel finished.
  finished_ = false;
  asio::co_spawn(executor_,
                 [self = shared_from_this()]() -> asio::awaitable<void> {
                   co_await self->run();
                   // The flag goes first: a close() that arrives later sees it and does not wait,
                   // and one already waiting is woken by the cancel.
                   self->finished_ = true;
                   self->finished_timer_.cancel();
                 },
                 asio::detached);
}

asio::awaitable<void> NotifyChannel::close(std::chrono::milliseconds limit) {
  stop();
  const auto self = shared_from_this();
  const auto home = co_await asio::this_coro::executor;
  // finished_ and its timer belong to the executor's thread, so the caller hops there and returns
  // to its own executor at the end.
  co_await asio::post(executor_, asio::use_awaitable);
  if (!finished_) {
    finished_timer_.expires_after(limit);
    co_await finished_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await asio::post(home, asio::use_awaitable);
}

void NotifyChannel::stop() {
  // Two flags: this atomic turns publishers away at once on any thread, while stopping_ is read by
  // the coroutines and set on their own executor.
  stop_requested_.store(true, std::memory_order_release);
  asio::post(executor_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->wake();
  });
}

void NotifyChannel::publish(std::string_view kind, std::string_view body) { enqueue(kind, body, {}); }

void NotifyChannel::enqueue(std::string_view kind, std::string_view body, std::function<void()> taken) {
  if (stop_requested_.load(std::memory_order_acquire)) return;
  std::string payload;
  // The 2 is for the two separating spaces.
  payload.reserve(tag_.size() + kind.size() + body.size() + 2);
  payload.append(tag_).append(" ").append(kind).append(" ").append(body);
  {
    std::lock_guard lock(waiting_mutex_);
    // With the default limit, event 1001 pushes out the oldest. The `taken` of a dropped event is
    // never called, so a publish_and_wait() for it runs to its limit.
    if (waiting_.size() >= options_.max_waiting) waiting_.pop_front();
    waiting_.push_back(Outgoing{std::move(payload), std::move(taken)});
  }
  // The weak pointer keeps a queued wake-up from prolonging the channel's life.
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake();
  });
}

asio::awaitable<void> NotifyChannel::publish_and_wait(std::string_view kind, std::string_view body,
                                                      std::chrono::milliseconds limit) {
  if (!up()) {
    publish(kind, body);
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the callback, which may run after the limit has passed and this coroutine has
  // gone; the late cancel then finds no wait to end.
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  // Posted to our own thread, the cancel runs only once we wait.
  enqueue(kind, body, [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void NotifyChannel::wake() {
  // Remembers a wake-up that comes while nobody sleeps; cancelling a timer without a wait would
  // have no effect, and the next sleep would miss it.
  woken_ = true;
  wake_timer_.cancel();
}

asio::awaitable<void> NotifyChannel::sleep_until(Clock::time_point until) {
  if (!woken_) {
    wake_timer_.expires_at(until);
    // as_tuple turns the cancellation by wake() into a value, where it would otherwise be thrown.
    co_await wake_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  woken_ = false;
}

// A publish also ends sleep_until(), hence the loop: woken 30 ms into a 100 ms pause, it sleeps
// the remaining 70 ms. Only stopping ends the pause early.
asio::awaitable<void> NotifyChannel::pause(Clock::duration length) {
  const auto until = Clock::now() + length;
  while (!stopping_ && Clock::now() < until) co_await sleep_until(until);
}

void NotifyChannel::watch_socket() {
  watching_ = true;
  socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this(), generation = socket_generation_](boost::system::error_code ec) {
                       // The handler of a cancelled wait still runs, perhaps once the next
                       // connection is being watched; without this check it would clear that
                       // connection's watching_.
                       if (generation != self->socket_generation_) return;
                       self->watching_ = false;
                       if (!ec) self->readable_ = true;
                       self->wake();
                     });
}

void NotifyChannel::set_link(bool up) {
  // Stored before the handlers run, so that one calling up() sees the new state.
  up_.store(up, std::memory_order_release);
  for (const auto& handler : link_handlers_) handler(up);
}

// For "a1 job 7 done" the tag is "a1", the kind "job" and the body "7 done": only the first two
// spaces separate. A payload without a space is ignored, and "a1 job" gives an empty body.
void NotifyChannel::deliver(std::string_view payload) {
  const auto tag_end = payload.find(' ');
  if (tag_end == std::string_view::npos || payload.substr(0, tag_end) == tag_) return;
  const std::string_view rest = payload.substr(tag_end + 1);
  const auto kind_end = rest.find(' ');
  const std::string_view kind = rest.substr(0, kind_end);
  const std::string_view body = kind_end == std::string_view::npos ? std::string_view{} : rest.substr(kind_end + 1);
  const auto found = handlers_.find(std::string(kind));
  if (found != handlers_.end()) found->second(body);
}

asio::awaitable<void> NotifyChannel::run() {
  auto target = connect_target(url_, std::chrono::milliseconds(0));
  if (!target) {
    log::error("event channel not started", {{"error", target.error().message}});
    co_return;
  }
  auto retry = options_.first_retry;
  while (!stopping_) {
    // establish_blocking() would stall everything else on the executor, so it runs on the
    // connector thread; the coroutine hops back before it touches the channel's state.
    co_await asio::post(connector_.get_executor(), asio::use_awaitable);
    auto conn = establish_blocking(*target, options_.connect_timeout);
    co_await asio::post(executor_, asio::use_awaitable);
    if (stopping_) break;
    if (!conn) {
      // Once per outage, not once per attempt.
      if (retry == options_.first_retry)
        log::warn("event channel cannot connect; retrying", {{"error", conn.error().message}});
      co_await pause(retry);
      // With the defaults the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
      retry = std::min(retry * 2, options_.max_retry);
      continue;
    }
    const auto began = Clock::now();
    co_await serve(conn->conn.get());
    // Released before the pause, so that the old connection is not held through it.
    conn->conn.reset();
    if (stopping_) break;
    // A connection that lived a while starts the pauses afresh.
    if (Clock::now() - began > options_.max_retry) retry = options_.first_retry;
    co_await pause(retry);
    retry = std::min(retry * 2, options_.max_retry);
  }
}

// One connection's conversation with the server, as serve() runs it.
struct NotifyChannel::Session {
  PGconn* conn;
  bool listening = false;
  bool in_flight = false;            // a command awaits its results
  std::optional<Outgoing> sending;   // the event of the command in flight, if it is one
  // Starts the answer timeout for the LISTEN command too.
  Clock::time_point sent_at = Clock::now();
  Clock::time_point last_traffic = sent_at;
  std::string ended;                 // why the connection ended; empty when the channel stopped
};

bool NotifyChannel::attach_socket(PGconn* conn) {
  // libpq closes its own descriptor and Asio closes the one it was given, so each needs its own.
  const int fd = ::dup(PQsocket(conn));
  boost::system::error_code assign_ec;
  if (fd >= 0) socket_.assign(fd, assign_ec);
  if (fd < 0 || assign_ec) {
    // After a failed assign, Asio does not own the copy.
    if (fd >= 0) ::close(fd);
    log::warn("event channel cannot watch its socket");
    return false;
  }
  ++socket_generation_;
  readable_ = false;
  watching_ = false;
  return true;
}

std::string NotifyChannel::listen_command(PGconn* conn) const {
  std::string listen_sql = "LISTEN ";
  // LISTEN takes an identifier, not a bound parameter. Quoting also preserves capitals, as
  // pg_notify's text argument does; unquoted, the two could name different channels.
  if (char* quoted = PQescapeIdentifier(conn, options_.channel.c_str(), options_.channel.size())) {
    listen_sql += quoted;
    PQfreemem(quoted);
  }
  return listen_sql;
}

bool NotifyChannel::take_input(Session& session) {
  PGconn* conn = session.conn;
  if (readable_) {
    readable_ = false;
    // Under TLS, data already taken off the socket gives no further readiness signal, hence the
    // second read.
    if (PQconsumeInput(conn) == 0 || (PQsslInUse(conn) && PQconsumeInput(conn) == 0)) {
      session.ended = error_text(conn);
      return false;
    }
    session.last_traffic = Clock::now();
  }
  bool failed = false;
  // While PQisBusy() is false, PQgetResult() does not block. Its null result marks the command's
  // end and must be read before the next command can be sent.
  while (session.in_flight && !PQisBusy(conn)) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) {
      command_done(session);
      break;
    }
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
      session.ended = message ? message : "the server refused a command";
      failed = true;
    }
    PQclear(result);
  }
  while (PGnotify* note = PQnotifies(conn)) {
    // The text is freed right after the call, so a handler that keeps the body must copy it.
    deliver(note->extra);
    PQfreemem(note);
  }
  if (failed || PQstatus(conn) == CONNECTION_BAD) {
    if (session.ended.empty()) session.ended = error_text(conn);
    return false;
  }
  return true;
}

void NotifyChannel::command_done(Session& session) {
  session.in_flight = false;
  if (session.sending && session.sending->taken) session.sending->taken();
  // An event left here would be queued again by end_session().
  session.sending.reset();
  if (session.listening) return;
  session.listening = true;
  // Stored before set_link(), so that link handlers can already read it.
  backend_pid_.store(PQbackendPID(session.conn), std::memory_order_release);
  log::info("event channel listening", {{"channel", options_.channel}});
  set_link(true);
}

NotifyChannel::Sent NotifyChannel::send_next(Session& session, Clock::time_point now) {
  {
    std::lock_guard lock(waiting_mutex_);
    if (!waiting_.empty()) {
      session.sending = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }
  // Any command sent or input read moves last_traffic, so a busy connection is not pinged.
  const bool ping_due = now - session.last_traffic >= options_.ping_interval;
  if (session.sending) {
    const char* values[2] = {options_.channel.c_str(), session.sending->payload.c_str()};
    session.in_flight =
        PQsendQueryParams(session.conn, notify_sql, 2, nullptr, values, nullptr, nullptr, 0) == 1;
  } else if (ping_due) {
    // An empty query serves as the ping; take_input() accepts its PGRES_EMPTY_QUERY answer.
    session.in_flight = PQsendQuery(session.conn, "") == 1;
  }
  if (session.in_flight) {
    session.sent_at = session.last_traffic = now;
    return Sent::command;
  }
  // Something was due but libpq would not send it. An event stays in `sending`, from where
  // end_session() puts it back in the queue.
  if (session.sending || ping_due) {
    session.ended = error_text(session.conn);
    return Sent::failed;
  }
  return Sent::nothing;
}

void NotifyChannel::end_session(Session& session) {
  // An event cut off on its way is sent again on the next connection.
  if (session.sending) {
    // If the server had run the command and only its answer was lost, listeners receive this event
    // twice.
    std::lock_guard lock(waiting_mutex_);
    waiting_.push_front(std::move(*session.sending));
  }
  ++socket_generation_;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
  watching_ = false;
  readable_ = false;
  backend_pid_.store(0, std::memory_order_release);
  // Handlers hear of a loss only after they were told the link was up.
  if (session.listening) {
    set_link(false);
    if (!stopping_) log::warn("event channel lost; reconnecting", {{"error", session.ended}});
  } else if (!stopping_) {
    log::warn("event channel cannot listen", {{"error", session.ended}});
  }
}

asio::awaitable<void> NotifyChannel::serve(PGconn* conn) {
  if (!attach_socket(conn)) co_return;
  const std::string listen_sql = listen_command(conn);
  Session session{conn};
  session.in_flight = PQsendQuery(conn, listen_sql.c_str()) == 1;
  if (!session.in_flight) session.ended = error_text(conn);

  // Holds while LISTEN awaits its answer and from then on; if LISTEN could not be sent, the loop
  // is skipped and end_session() cleans up.
  while (session.in_flight || session.listening) {
    if (stopping_) {
      session.ended.clear();
      break;
    }
    // On a non-blocking connection a send may leave bytes in libpq's buffer, so each turn flushes:
    // 0 means all sent, 1 some left, -1 failure.
    const int flushed = PQflush(conn);
    if (flushed < 0) {
      session.ended = error_text(conn);
      break;
    }
    if (!take_input(session)) break;
    const auto now = Clock::now();
    if (session.in_flight && now - session.sent_at > options_.answer_timeout) {
      session.ended = "the database server stopped answering";
      break;
    }
    if (!session.in_flight && session.listening) {
      const Sent sent = send_next(session, now);
      if (sent == Sent::failed) break;
      if (sent == Sent::command) continue;  // flush it at once
    }
    // Each wait reports once, so it is started again here after the input has been read.
    if (!watching_) watch_socket();
    // With the defaults, a connection quiet since second 0 is pinged at 15 s and given up just
    // after 25 s if no answer comes.
    auto until = session.in_flight ? session.sent_at + options_.answer_timeout
                                   : session.last_traffic + options_.ping_interval;
    // The send buffer was full (a rare, large burst): try again shortly.
    if (flushed == 1) until = std::min(until, now + std::chrono::milliseconds(10));
    co_await sleep_until(until);
  }
  end_session(session);
}

}  // namespace tarnwick::pg
