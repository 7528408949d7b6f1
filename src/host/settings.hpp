#pragma once
// The service's settings, read once at start-up from the environment in a
// fixed order; the first invalid or missing required value stops start-up.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "host/env_reader.hpp"
#include "host/pg/pool_defaults.hpp"
#include "host/ip_network.hpp"
#include "host/logging.hpp"
#include "host/startup_error.hpp"

namespace tarnwick {

inline constexpr std::string_view default_cors_origins =
    "https://app.tarnwick.example,https://www.tarnwick.example,https://api.tarnwick.example,"
    "http://localhost:5173,http://127.0.0.1:5173,http://192.168.1.20:8083";
inline constexpr std::string_view default_file_public_base_url = "https://api.tarnwick.example/Tarnwick/files";
inline constexpr std::string_view default_file_storage_dir = "/root/Tarnwick/uploads";
inline constexpr std::size_t max_worker_threads = 1024;

struct Settings {
  std::string database_url;  // used unchanged by the pool
  std::string admin_username;  // trimmed, never empty
  std::string admin_password;  // at least 8 bytes
  bool admin_password_short = false;  // 8..19 bytes: warned about, still accepted
  boost::asio::ip::tcp::endpoint listen_endpoint;  // BIND_ADDR and PORT
  std::filesystem::path file_storage_dir;  // exists once settings are loaded
  std::string file_public_base_url;  // without trailing "/"
  std::int64_t file_config_id = 7;
  bool auth_cookie_secure = true;
  std::int64_t access_token_ttl_seconds = 900;
  std::vector<std::string> cors_origins;  // matched exactly; "*" is an ordinary entry
  std::vector<IpNetwork> ip_allowlist;  // empty: allowlist off
  std::uint32_t db_max_connections = pg::default_max_connections;  // at least 1
  std::int64_t db_statement_timeout_seconds = 30;  // 0: no limit
  std::int64_t listing_total_cache_seconds = 0;    // 0: listing totals always counted
  std::size_t max_connections = 10000;  // open client connections; more are closed at once
  std::uint64_t body_budget_bytes = 256ull * 1024 * 1024;  // request bodies buffered at once
  std::optional<std::size_t> worker_threads;  // WORKER_THREADS; none: one per CPU the process may use
  std::optional<boost::asio::ip::tcp::endpoint> ops_endpoint;  // OPS_BIND; none: no ops listener
  log::Format log_format = log::Format::text;  // VORN_LOG_FORMAT
};

// Reads every setting in order, creating FILE_STORAGE_DIR (with its parents)
// on the way and logging the short-password warning. Does blocking
// file-system work: run it on the blocking pool.
std::expected<Settings, StartupError> load_settings(const EnvReader& env);

// CORS_ALLOWED_ORIGINS by the list syntax; each entry must be usable as an
// HTTP header value and at least one must remain.
std::expected<std::vector<std::string>, StartupError> load_cors_origins(const EnvReader& env);

// VORN_LOG_FORMAT: "text" (also when absent) or "json". Read by itself as
// well, before anything is logged, so that every line has the chosen layout.
std::expected<log::Format, StartupError> load_log_format(const EnvReader& env);

// WORKER_THREADS: the number of request threads, a positive integer.
// Absent: nullopt (one per CPU the process may use). Read by itself as well,
// before the threads start; load_settings checks it again in its place.
std::expected<std::optional<std::size_t>, StartupError> load_worker_threads(const EnvReader& env);

// OPS_BIND: "ADDRESS:PORT" ("127.0.0.1:9778", "[::1]:9778"), the port 1 to
// 65535. Absent or empty: nullopt (no ops listener).
std::expected<std::optional<boost::asio::ip::tcp::endpoint>, StartupError> load_ops_bind(const EnvReader& env);

// IP_ALLOWLIST by the list syntax; each entry a network ("10.0.0.0/8") or a
// single address. Absent: empty (allowlist off).
std::expected<std::vector<IpNetwork>, StartupError> load_ip_allowlist(const EnvReader& env);

}  // namespace tarnwick
