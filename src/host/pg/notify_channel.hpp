#pragma once
// A channel of short text events between the processes that share one
// database, carried by PostgreSQL's LISTEN/NOTIFY on one dedicated
// connection per process. Every event is sent as pg_notify(channel, payload)
// with both bound as parameters; the payload is "<process tag> <kind>
// <body>", and a process drops the events it sent itself.
//
// The connection is non-blocking and watched by Asio on one executor (one
// thread): set-up runs on a thread of the channel's own, like the pool's;
// when the connection breaks (the server restarts, an administrator ends the
// backend, a ping goes unanswered) the channel says so and connects again
// with growing pauses. Events published while it is down wait (a bounded
// number, oldest dropped first) and are sent once it is up again; events
// other processes sent meanwhile are lost, so a subscriber that must catch
// up does so when the link comes back (see on_link).
//
// Subscribers register before start() and are called on the channel's
// thread; they must be quick and thread-safe. publish() may be called from
// any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/pg/connector.hpp"
#include "host/pg/libpq_handle.hpp"

namespace tarnwick::pg {

struct NotifyChannelOptions {
  std::string channel = "tarnwick_events";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // Pauses between failed connection attempts: first, then doubled up to max.
  std::chrono::milliseconds first_retry = std::chrono::milliseconds(100);
  std::chrono::milliseconds max_retry = std::chrono::seconds(5);
  // A ping after this long without traffic; a command unanswered for
  // `answer_timeout` ends the connection.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(10);
  std::size_t max_waiting = 1000;  // events kept while the link is down
};

class NotifyChannel : public std::enable_shared_from_this<NotifyChannel> {
 public:
  using Handler = std::function<void(std::string_view body)>;
  using LinkHandler = std::function<void(bool up)>;

  static std::shared_ptr<NotifyChannel> create(boost::asio::any_io_executor executor, std::string url,
                                               NotifyChannelOptions options = {});
  ~NotifyChannel();
  NotifyChannel(const NotifyChannel&) = delete;
  NotifyChannel& operator=(const NotifyChannel&) = delete;

  // Before start(): what to do with another process's event of `kind` (a
  // word without spaces).
  void subscribe(std::string kind, Handler handler);
  // Before start(): told true once the channel listens (again), false when
  // it broke. It starts down.
  void on_link(LinkHandler handler);

  void start();
  // Ends the connection; returns at once. The channel stays usable as an
  // object (publish() does nothing) and is freed by its last owner.
  void stop();
  // stop(), then waits (on any executor) until the connection is closed, or
  // for `limit` at most: a connection attempt under way cannot be cut short.
  boost::asio::awaitable<void> close(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // Sends the event to every other process listening on the channel.
  void publish(std::string_view kind, std::string_view body);
  // The same, and waits until the server has taken the event (it then goes
  // out to the listeners at once), or for `limit` at most; returns at once
  // while the channel is down. Call it from a coroutine on a one-thread
  // executor (a request thread).
  boost::asio::awaitable<void> publish_and_wait(std::string_view kind, std::string_view body,
                                                std::chrono::milliseconds limit);

  bool up() const { return up_.load(std::memory_order_acquire); }
  // This process's tag (random, chosen at creation).
  const std::string& tag() const { return tag_; }
  // The backend process id of the current connection, 0 when down (for
  // tests and diagnostics).
  int backend_pid() const { return backend_pid_.load(std::memory_order_acquire); }

 private:
  NotifyChannel(boost::asio::any_io_executor executor, std::string url, NotifyChannelOptions options);

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration length);
  // Waits until woken (socket readable, a publish, stop) or `until`.
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point until);
  void wake();
  void watch_socket();
  void set_link(bool up);
  void deliver(std::string_view payload);
  struct Outgoing {
    std::string payload;
    std::function<void()> taken;  // called on the channel's thread once the server took it; may be empty
  };
  void enqueue(std::string_view kind, std::string_view body, std::function<void()> taken);

  // One connection's life, from LISTEN until it breaks or the channel
  // stops, and its steps.
  boost::asio::awaitable<void> serve(PGconn* conn);
  struct Session;
  // Watches a duplicate of the connection's socket (Asio owns the copy it
  // closes); false, logged, when it cannot.
  bool attach_socket(PGconn* conn);
  std::string listen_command(PGconn* conn) const;
  // Takes in what the server sent: the results of the command in flight and
  // other processes' events. False when the connection failed (`ended` says
  // why).
  bool take_input(Session& session);
  // The command in flight has all its results: its event was taken, or (the
  // first time) the channel now listens.
  void command_done(Session& session);
  // While nothing is in flight: sends the oldest waiting event, or a ping
  // when the connection has been quiet for `ping_interval`.
  enum class Sent { nothing, command, failed };
  Sent send_next(Session& session, std::chrono::steady_clock::time_point now);
  // Puts an event cut off on its way back first in line, stops watching the
  // socket and says the link is down.
  void end_session(Session& session);

  boost::asio::any_io_executor executor_;
  const std::string url_;
  const NotifyChannelOptions options_;
  const std::string tag_;
  std::unordered_map<std::string, Handler> handlers_;
  std::vector<LinkHandler> link_handlers_;

  // Only touched on the executor's thread.
  boost::asio::steady_timer wake_timer_;
  boost::asio::posix::stream_descriptor socket_;
  std::uint64_t socket_generation_ = 0;  // stale socket waits compare it
  bool woken_ = false;
  bool readable_ = false;
  bool watching_ = false;
  bool stopping_ = false;
  bool finished_ = true;                  // no run() under way
  boost::asio::steady_timer finished_timer_;  // cancelled when run() ends

  std::mutex waiting_mutex_;
  std::deque<Outgoing> waiting_;  // events to send, oldest first

  std::atomic<bool> up_{false};
  std::atomic<int> backend_pid_{0};
  std::atomic<bool> stop_requested_{false};
  boost::asio::thread_pool connector_{1};
};

}  // namespace tarnwick::pg
