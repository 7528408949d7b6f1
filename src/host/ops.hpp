#pragma once
// The ops listener's application (OPS_BIND): liveness, readiness, metrics
// and the API description, for operators and their tooling. Served by a
// plain http::Server of its own, so the IP allowlist applies as on the main
// listener; every other path or method is 404.
//
//   GET /livez         200 "ok" while the process serves
//   GET /readyz        200 "ready" when a pooled connection answers SELECT 1
//                      within 1 s and the storage directory is writable;
//                      else 503 with a one-line reason
//   GET /metrics       the Prometheus text exposition (host/metrics.hpp)
//   GET /openapi.json  docs/openapi.json as built in

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/exchange.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::http {

// nullopt when `dir` is a directory this process may create files in, else
// why not.
std::optional<std::string> storage_dir_problem(const std::filesystem::path& dir);

// nullopt when ready, else why not (one line, no secrets).
boost::asio::awaitable<std::optional<std::string>> readiness(std::shared_ptr<pg::Pool> pool,
                                                             std::filesystem::path storage_dir);

class OpsApplication final : public Application {
 public:
  OpsApplication(std::shared_ptr<pg::Pool> pool, std::filesystem::path storage_dir);
  boost::asio::awaitable<Answer> answer(Exchange& exchange) override;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::filesystem::path storage_dir_;
};

}  // namespace tarnwick::http
