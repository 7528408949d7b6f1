#include "support/test_server.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/pg/pool.hpp"
#include "host/server.hpp"
#include "service.hpp"
#include "settings_list.hpp"

namespace tarnwick::testing {

namespace asio = boost::asio;

TestServer::TestServer(TestServerOptions options) : threads_(options.request_threads) {
  // The configs the service builds from its settings' defaults, with a
  // test password and public URL base and no storage directory.
  const auto settings = load_settings([](std::string_view key) -> std::optional<std::string> {
    if (key == "DATABASE_URL") return "postgresql://unused";
    if (key == "ADMIN_PASSWORD") return "correct-horse-battery-staple";
    if (key == "FILE_PUBLIC_BASE_URL") return "http://files.example/files";
    if (key == "FILE_STORAGE_DIR") return "";
    return std::nullopt;
  });
  if (!settings) throw std::runtime_error("test settings: " + settings.error().text);
  FeatureSet features = feature_configs(*settings, files_.get_executor());
  config_.sessions = std::move(features.sessions);
  config_.storage = std::move(features.storage);
  config_.content = std::move(features.content);
  threads_.start();
  if (options.database_url) {
    pg::PoolOptions pool_options;
    pool_options.max_connections = options.max_connections;
    pool_options.one_thread_per_executor = true;  // as in the service
    auto opened = asio::co_spawn(threads_.context(0),
                                 pg::Pool::open(threads_.executors(), *options.database_url, pool_options),
                                 asio::use_future);
    auto pool = opened.get();
    if (!pool) {
      threads_.stop();
      threads_.join();
      throw std::runtime_error("test pool: " + pool.error().debug());
    }
    pool_ = *pool;
  }
  if (options.adjust) options.adjust(config_);
  service_ = std::make_unique<Service>(FeatureSet{config_.sessions, config_.storage, config_.content}, pool_,
                                       files_.get_executor());
  server_ = std::make_shared<http::Server>(threads_, service_->pipeline(), config_.ip_allowlist,
                                           http::CorsPolicy(options.cors_origins), config_.limits);
  if (auto ec = server_->bind({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error(ec.message());
  port_ = server_->local_endpoint().port();
  serving_ = asio::co_spawn(threads_.context(0), server_->serve(), asio::use_future);
}

void TestServer::begin_stop() { server_->shutdown(); }

void TestServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->shutdown();
  serving_.wait();
  if (pool_) {
    pool_->close();
    // Work that outlives its request (a cancelled statement being drained,
    // a shielded storage step) holds the pool until it ends; destroying the
    // contexts under it would free what it still uses. Wait for it, bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      const pg::Pool::Stats stats = pool_->stats();
      if (stats.open == 0 && stats.connecting == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Anything still scheduled (pool timers) is dropped with the contexts.
  threads_.stop();
  threads_.join();
}

TestServer::~TestServer() {
  stop();
  files_.join();
}

}  // namespace tarnwick::testing
