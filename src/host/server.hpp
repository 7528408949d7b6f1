#pragma once
// The HTTP listener and its connections, with graceful shutdown. On
// shutdown() accepting stops, and every request that reached the server
// before is answered:
//   - connections already waiting in the listen backlog are still accepted
//     (unless the listener is a passed socket: its queue is left to the next
//     process) and each waits up to `drain_first_request` for its request;
//   - a request in progress runs to its end and is answered with
//     "Connection: close";
//   - an idle keep-alive connection waits `drain_grace` for a request its
//     client may have sent as shutdown began, answers it with
//     "Connection: close", and closes; one that stays idle closes then.
// The drain ends when the last connection has closed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "host/connection_limits.hpp"
#include "host/cors.hpp"
#include "host/exchange.hpp"
#include "host/io_threads.hpp"
#include "host/ip_network.hpp"

namespace tarnwick::http {

struct ConnectionControl;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `application` answers every request that passes the allowlist and is
  // neither a CORS preflight nor a liveness check; it must outlive the server.
  // The listener runs on the first request thread; each accepted connection
  // goes to the next thread in turn and stays there.
  Server(IoThreads& threads, Application& application, std::vector<IpNetwork> ip_allowlist,
         CorsPolicy cors, ConnectionLimits limits = {});

  boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
  // Listens on `fd`, a socket already bound and listening (one passed by the
  // service manager), instead of binding. The server owns the descriptor;
  // closing it at shutdown leaves the manager's copy, and the connections
  // queued on it, in place: shutdown accepts none of them.
  boost::system::error_code adopt(int fd);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until shutdown(), then waits until every connection has closed.
  boost::asio::awaitable<void> serve();
  // Safe to call from any thread, any number of times.
  void shutdown();

  // Plain: every request goes to the application (no CORS preflight, no
  // /health) and none is counted in the request metrics. For the ops
  // listener; set before serve().
  void set_plain(bool plain) { plain_ = plain; }
  bool plain() const { return plain_; }

  Application& application() const { return application_; }
  const std::vector<IpNetwork>& ip_allowlist() const { return ip_allowlist_; }  // empty: off
  const CorsPolicy& cors() const { return cors_; }
  const ConnectionLimits& limits() const { return limits_; }
  BodyBudget& body_budget() { return body_budget_; }

  // Connection bookkeeping, used by the connections themselves. Every
  // accepted connection is counted until release_connection(); registering
  // makes it reachable by shutdown(). Returns whether shutdown has begun
  // already: the connection then answers only the request it brought.
  bool register_connection(const std::shared_ptr<ConnectionControl>& control);
  void release_connection(std::uint64_t id);

 private:
  boost::asio::awaitable<void> accept_until_drained();
  void start_connection(boost::asio::ip::tcp::socket socket, bool drained);
  void drain_backlog();

  IoThreads& threads_;
  Application& application_;
  std::vector<IpNetwork> ip_allowlist_;
  CorsPolicy cors_;
  ConnectionLimits limits_;
  BodyBudget body_budget_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer drained_;

  bool plain_ = false;
  bool adopted_ = false;  // listening on a passed socket (see adopt)

  std::mutex mutex_;
  bool stopping_ = false;
  std::size_t open_ = 0;  // accepted and not yet released
  std::unordered_map<std::uint64_t, std::weak_ptr<ConnectionControl>> connections_;
};

}  // namespace tarnwick::http
