#pragma once
// The HTTP server run in-process on an ephemeral loopback port, with two
// request threads of its own (or more), optionally over a pool on a test
// database: the service's own composition (service.hpp) over the features'
// configs a test may change.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/session_config.hpp"
#include "content/content_config.hpp"
#include "host/connection_limits.hpp"
#include "host/io_threads.hpp"
#include "host/ip_network.hpp"
#include "storage/storage_config.hpp"

namespace tarnwick::http {
class Server;
}
namespace tarnwick {
class Service;
}
namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::testing {

// What a test may change before the server starts.
struct TestServerConfig {
  auth::SessionConfig sessions;
  storage::StorageConfig storage;
  content::ContentConfig content;       // totals not cached unless a test asks
  std::vector<IpNetwork> ip_allowlist;  // empty: allowlist off
  http::ConnectionLimits limits;        // shortened by tests of time limits
};

struct TestServerOptions {
  std::optional<std::string> database_url;  // opens a pool of `max_connections`
  std::uint32_t max_connections = 4;
  std::size_t request_threads = 2;
  std::vector<std::string> cors_origins = {"http://allowed.example"};
  std::function<void(TestServerConfig&)> adjust;  // change settings before start
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  const TestServerConfig& config() const { return config_; }
  const std::shared_ptr<pg::Pool>& pool() const { return pool_; }
  // Graceful shutdown, as on SIGINT; returns when serving has ended.
  void stop();
  // The same, returning at once; stop() then waits for the end.
  void begin_stop();

 private:
  http::IoThreads threads_{2};
  boost::asio::thread_pool files_{2};
  TestServerConfig config_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<Service> service_;
  std::shared_ptr<http::Server> server_;
  std::future<void> serving_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace tarnwick::testing
