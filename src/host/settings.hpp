#pragma once
// The host's own settings: database, listening address, CORS, allowlist,
// pool, limits, request threads, ops listener and logging. Their rows are
// read between the features' ones (src/settings_list.cpp); the first invalid
// or missing required value stops start-up.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "host/env_reader.hpp"
#include "host/ip_network.hpp"
#include "host/logging.hpp"
#include "host/pg/pool_defaults.hpp"
#include "host/setting_row.hpp"
#include "host/startup_error.hpp"

namespace tarnwick {

inline constexpr std::string_view default_cors_origins =
    "https://app.tarnwick.example,https://www.tarnwick.example,https://api.tarnwick.example,"
    "http://localhost:5173,http://127.0.0.1:5173,http://192.168.1.20:8083";
inline constexpr std::size_t max_worker_threads = 1024;

struct HostSettings {
  std::string database_url;  // used unchanged by the pool
  boost::asio::ip::tcp::endpoint listen_endpoint;  // BIND_ADDR and PORT
  std::vector<std::string> cors_origins;  // matched exactly; "*" is an ordinary entry
  std::vector<IpNetwork> ip_allowlist;  // empty: allowlist off
  std::uint32_t db_max_connections = 0;  // at least 1
  std::int64_t db_statement_timeout_seconds = 0;  // 0: no limit
  std::size_t max_connections = 0;  // open client connections; more are closed at once
  std::uint64_t body_budget_bytes = 0;  // request bodies buffered at once
  std::optional<std::size_t> worker_threads;  // WORKER_THREADS; none: one per CPU the process may use
  std::optional<boost::asio::ip::tcp::endpoint> ops_endpoint;  // OPS_BIND; none: no ops listener
  log::Format log_format = log::Format::text;  // VORN_LOG_FORMAT
};

// The host's rows, in four tables because start-up reads them between the
// features' ones (settings_list.cpp).
SettingTable<HostSettings> host_database_settings();  // DATABASE_URL
SettingTable<HostSettings> host_listen_settings();    // PORT, BIND_ADDR
SettingTable<HostSettings> host_network_settings();   // CORS, allowlist, pool
SettingTable<HostSettings> host_process_settings();   // limits, threads, ops, logging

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

// The two list rules behind the rows above (setting_lists.cpp).
std::expected<std::vector<std::string>, StartupError> parse_cors_origins(std::string_view text);
std::expected<std::vector<IpNetwork>, StartupError> parse_ip_allowlist(std::optional<std::string_view> text);

}  // namespace tarnwick
