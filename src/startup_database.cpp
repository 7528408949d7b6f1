/*
 * Opens the connection pool and checks the administrator's row, handing failures back as
 * StartupError values. open_database awaits open_checked_pool first, then passes the pool it got
 * to check_admin_row. The two share nothing but that pool.
 */
#include "startup_database.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "host/pg/pool.hpp"
#include "host/settings.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

StartupError failure(std::string text, std::string cause) { return StartupError{std::move(text), {std::move(cause)}}; }

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<pg::Pool>, StartupError>> open_checked_pool(
    std::vector<asio::any_io_executor> executors, const HostSettings& settings) {
  pg::PoolOptions pool_options;
  pool_options.max_connections = settings.db_max_connections;
  pool_options.statement_timeout = std::chrono::seconds(settings.db_statement_timeout_seconds);
  pool_options.one_thread_per_executor = true;  // a shard per request thread
  // A named local: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  const std::string database_url = settings.database_url;
  auto pool = co_await pg::Pool::open(std::move(executors), database_url, pool_options);
  if (!pool) co_return std::unexpected(failure("connect postgres", pool.error().message));

  const pg::Params no_params;
  // On failure the caller receives only the error and never the pool, so the pool is closed here.
  if (auto checked = co_await (*pool)->query("SELECT 1", no_params); !checked) {
    (*pool)->close();
    co_return std::unexpected(failure("database health check", checked.error().message));
  }
  co_return std::move(*pool);
}

asio::awaitable<std::optional<StartupError>> check_admin_row(pg::Pool& pool) {
  const pg::Params no_params;
  // EXISTS yields one row whatever the table holds: id 1 with deleted=1 gives false, just as no
  // such row does.
  auto admin = co_await pool.query("SELECT EXISTS(SELECT 1 FROM system_users WHERE id=1 AND deleted=0)", no_params);
  if (!admin) co_return failure("validate admin user", admin.error().message);
  // The cell is read only when there is exactly one row; another count becomes the error "no row".
  auto admin_exists = admin->rows() == 1 ? admin->boolean(0, 0) : std::unexpected(std::string("no row"));
  if (!admin_exists) co_return failure("validate admin user", admin_exists.error());
  // The query itself worked and answered false, so there is no cause to attach.
  if (!*admin_exists) co_return StartupError{"system_users id=1 is required for the configured admin account", {}};
  co_return std::nullopt;
}

}  // namespace tarnwick
