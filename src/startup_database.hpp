#pragma once
// The database steps of start-up, shared by serving and by --check-config:
// open the pool (one connection up front, so an unreachable database fails
// here), "SELECT 1", and the administrator's row. None of them writes.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/startup_error.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick {

struct HostSettings;

// The pool over `executors` (one shard per request thread), after its health
// check. Failures: "connect postgres" or "database health check", with the
// database client's error as the cause.
boost::asio::awaitable<std::expected<std::shared_ptr<pg::Pool>, StartupError>> open_checked_pool(
    std::vector<boost::asio::any_io_executor> executors, const HostSettings& settings);

// nullopt when system_users id 1 is there and live; otherwise "validate admin
// user" (the query failed) or the missing-row failure.
boost::asio::awaitable<std::optional<StartupError>> check_admin_row(pg::Pool& pool);

}  // namespace tarnwick
