#include "host/server.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/completion.hpp"
#include "host/connection.hpp"
#include "host/logging.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

Server::Server(asio::io_context& ioc, Application& application, std::vector<IpNetwork> ip_allowlist, CorsPolicy cors)
    : ioc_(ioc),
      application_(application),
      ip_allowlist_(std::move(ip_allowlist)),
      cors_(std::move(cors)),
      strand_(asio::make_strand(ioc)),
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
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    asio::ip::tcp::socket socket(asio::make_strand(ioc_));
    co_await acceptor_.async_accept(socket, use_ec(ec));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (ec) {
      if (connection_only_failure(ec)) continue;
      log::error("accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(strand_, std::chrono::seconds(1));
      co_await pause.async_wait(use_ec(ec));
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(self, std::move(socket)), asio::detached);
  }
  // Wait for every connection to close.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) break;
    }
    error_code ec;
    drained_.expires_after(std::chrono::milliseconds(200));
    co_await drained_.async_wait(use_ec(ec));
  }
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
    error_code ec;
    self->acceptor_.close(ec);
    self->drained_.cancel();
  });
  for (auto& control : open) {
    asio::post(control->executor, [control] {
      control->stopping = true;
      // An idle keep-alive connection closes at once; a busy one closes after
      // its answer is written.
      if (control->idle && control->stream) control->stream->socket().cancel();
    });
  }
}

bool Server::register_connection(const std::shared_ptr<ConnectionControl>& control) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_.emplace(control->id, control);
  return true;
}

void Server::unregister_connection(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  if (connections_.empty() && stopping_) asio::post(strand_, [self = shared_from_this()] { self->drained_.cancel(); });
}

}  // namespace tarnwick::http
