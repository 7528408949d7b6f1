#pragma once
// The ops listener's application (OPS_BIND): liveness, readiness, metrics
// and the API description, for operators and their tooling. Served by a
// plain http::Server of its own, so the IP allowlist applies as on the main
// listener; every other path or method is 404.
//
//   GET /livez         200 "ok" while the process serves
//   GET /readyz        200 "ready" when a pooled connection answers SELECT 1
//                      within 1 s and every registered check passes, in
//                      order; else 503 with the first one-line reason
//   GET /metrics       the Prometheus text exposition (host/metrics.hpp)
//   GET <path>         the JSON document it was given (the API description)

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/exchange.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::http {

// A check a feature registers for readiness: nullopt when its part is ready,
// else why not (one line, no secrets). Run on a request thread, so quick.
using ReadinessCheck = std::function<std::optional<std::string>()>;

// nullopt when ready, else why not: the database first, then `checks`.
boost::asio::awaitable<std::optional<std::string>> readiness(std::shared_ptr<pg::Pool> pool,
                                                             const std::vector<ReadinessCheck>& checks);

// A JSON document served as it is; both views must outlive the application.
struct OpsDocument {
  std::string_view path;
  std::string_view json;
};

class OpsApplication final : public Application {
 public:
  OpsApplication(std::shared_ptr<pg::Pool> pool, std::vector<ReadinessCheck> checks, OpsDocument document);
  boost::asio::awaitable<AnyResponse> answer(Exchange& exchange) override;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::vector<ReadinessCheck> checks_;
  OpsDocument document_;
};

}  // namespace tarnwick::http
