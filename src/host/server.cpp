#include "host/server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/completion.hpp"
#include "host/connection.hpp"
#include "host/log_context.hpp"
#include "host/logging.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

Server::Server(IoThreads& threads, Application& application, std::vector<IpNetwork> ip_allowlist, CorsPolicy cors,
               ConnectionLimits limits)
    : threads_(threads),
      application_(application),
      ip_allowlist_(std::move(ip_allowlist)),
      cors_(std::move(cors)),
      limits_(limits),
      body_budget_(limits.body_budget_bytes),
      strand_(asio::make_strand(threads.context(0))),
      acceptor_(strand_),
      drained_(strand_, std::chrono::steady_clock::time_point::max()) {}

error_code Server::bind(const asio::ip::tcp::endpoint& endpoint) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return ec;
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  acceptor_.bind(endpoint, ec);
  if (ec) return ec;
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

error_code Server::adopt(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return error_code(errno, boost::system::system_category());
  const auto protocol = address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  error_code ec;
  acceptor_.assign(protocol, fd, ec);
  if (!ec) adopted_ = true;
  return ec;
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

namespace {

// Failures that concern only the incoming connection; accepting goes on.
bool connection_only_failure(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::network_down || ec == asio::error::no_protocol_option ||
         ec == asio::error::operation_not_supported || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

}  // namespace

asio::awaitable<void> Server::serve() {
  // The acceptor is touched on its strand only: accepting, and the drain
  // that shutdown() starts.
  co_await asio::co_spawn(strand_, accept_until_drained(), asio::use_awaitable);
}

asio::awaitable<void> Server::accept_until_drained() {
  for (;;) {
    error_code ec;
    // The new connection's thread runs only its own context, so the socket
    // needs no strand.
    asio::ip::tcp::socket socket(threads_.next());
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    // A connection accepted as shutdown began is still answered.
    if (!ec) start_connection(std::move(socket), stopping);
    if (stopping) break;
    if (ec) {
      if (connection_only_failure(ec)) continue;
      log::error("accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(strand_, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
  }
  // Wait for every connection to close.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (open_ == 0) break;
    }
    error_code ec;
    drained_.expires_after(std::chrono::milliseconds(200));
    co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Server::start_connection(asio::ip::tcp::socket socket, bool drained) {
  error_code ec;
  {
    std::lock_guard lock(mutex_);
    if (open_ >= limits_.max_connections) {
      // Over the cap: closed at once rather than left waiting.
      socket.close(ec);
      return;
    }
    ++open_;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // Every resumption of the connection's coroutine makes its log context
  // current (see log_context.hpp). The wrapper holds the io_context's own
  // executor type rather than a type-erased one: small enough to be stored
  // inline wherever Asio keeps the coroutine's executor, and dispatched
  // without an indirect call on every resumption.
  auto context = std::make_shared<log::RequestContext>();
  auto& io = static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
  const log::ContextExecutor executor(io.get_executor(), std::shared_ptr<const log::RequestContext>(context));
  // The client watch cancels the coroutine through this slot; the completion
  // handler keeps the watch (and with it the slot's signal) alive until the
  // coroutine has ended.
  auto watch = std::make_shared<ClientWatch>();
  auto& slot_signal = watch->signal;
  asio::co_spawn(executor, run_connection(shared_from_this(), std::move(socket), std::move(context), watch, drained),
                 asio::bind_cancellation_slot(slot_signal.slot(), [watch](const std::exception_ptr&) {}));
}

// Accepts what is already waiting in the listen backlog, without waiting for
// more, then closes the listener. Those clients sent their requests before
// shutdown; closing the listener on them would reset them. A passed socket
// stays open in the service manager, which hands it to the next process:
// what waits in its queue is left there for that process, and accepting just
// stops.
void Server::drain_backlog() {
  error_code ec;
  if (adopted_) {
    acceptor_.close(ec);
    return;
  }
  acceptor_.non_blocking(true, ec);
  while (!ec) {
    asio::ip::tcp::socket socket(threads_.next());
    acceptor_.accept(socket, ec);
    if (!ec) start_connection(std::move(socket), true);
    // A failure of one incoming connection does not end the drain.
    if (ec && ec != asio::error::would_block && connection_only_failure(ec)) ec = {};
  }
  acceptor_.close(ec);
}

void Server::shutdown() {
  std::vector<std::shared_ptr<ConnectionControl>> open;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [id, weak] : connections_)
      if (auto control = weak.lock()) open.push_back(std::move(control));
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->drain_backlog();
    self->drained_.cancel();
  });
  for (auto& control : open) {
    asio::post(control->executor, [control] {
      control->stopping = true;
      // An idle connection's wait is cut short: it waits `drain_grace` more
      // for a request on its way (bytes already in the socket stay there
      // for that read), then closes. A busy one answers with
      // "Connection: close" and closes.
      if (control->idle && control->stream) control->stream->socket().cancel();
    });
  }
}

bool Server::register_connection(const std::shared_ptr<ConnectionControl>& control) {
  std::lock_guard lock(mutex_);
  connections_.emplace(control->id, control);
  return stopping_;
}

void Server::release_connection(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  --open_;
  if (open_ == 0 && stopping_) asio::post(strand_, [self = shared_from_this()] { self->drained_.cancel(); });
}

}  // namespace tarnwick::http
