#pragma once
// Settings rows and their reading, and the host's own settings.
//
// A setting is one row: its key, its default (as text, read by the same rule
// as a given value), the rule its value must pass, a one-line description and
// the part of the service that owns it. Each feature keeps a table of its own
// rows next to its code and fills its own settings struct from them;
// src/settings_list.cpp lists every table in the order start-up reads them.
// The first invalid or missing required value stops start-up. Reading has no
// side effects beyond the short-password warning.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "host/decimal.hpp"
#include "host/env_reader.hpp"
#include "host/ip_network.hpp"
#include "host/logging.hpp"
#include "host/pg/pool_defaults.hpp"
#include "host/startup_error.hpp"

namespace tarnwick {

// What --help and the README say of a setting.
struct SettingInfo {
  std::string_view key;
  // The text used when the key is absent (or not valid UTF-8), read like a
  // given value; nullopt when absence has a meaning of its own.
  std::optional<std::string_view> default_value;
  // Said of the default besides its value ("256 MiB"), or instead of it
  // when there is none ("off").
  std::string_view default_note;
  std::string_view description;  // one line
  std::string_view owner;        // "host", "auth", "storage", "content", "api"
  bool required = false;         // absent: "KEY is required"
};

// The default as --help shows it: "7778", "268435456 (256 MiB)", "off",
// "required".
std::string shown_default(const SettingInfo& setting);

// Checks one value (the default's text when the key is absent; nullopt when
// there is neither) into the owner's settings.
template <class Values>
using SettingReader = std::expected<void, StartupError> (*)(const SettingInfo& setting,
                                                             std::optional<std::string_view> text, Values& values);

template <class Values>
struct SettingRow {
  SettingInfo info;
  // Null for a setting read where it is used (VORN_LOG, ID_WORKER_ID):
  // listed for --help and the documents, read and checked there.
  SettingReader<Values> read = nullptr;
};

// Rows read one after another into `Values`, then `finish`, the checks that
// need several of them.
template <class Values>
struct SettingTable {
  using values_type = Values;
  std::span<const SettingRow<Values>> rows;
  std::expected<void, StartupError> (*finish)(Values& values) = nullptr;
};

std::unexpected<StartupError> setting_failure(std::string text, std::vector<std::string> causes = {});

// The text a row is read from: the environment's value, else its default.
// Required rows fail here when absent.
std::expected<std::optional<std::string>, StartupError> setting_text(const EnvReader& env, const SettingInfo& setting);

template <class Values>
std::expected<void, StartupError> read_setting(const EnvReader& env, const SettingRow<Values>& row, Values& values) {
  if (row.read == nullptr) return {};
  auto text = setting_text(env, row.info);
  if (!text) return std::unexpected(std::move(text.error()));
  return row.read(row.info, *text ? std::optional<std::string_view>(**text) : std::nullopt, values);
}

template <class Values>
std::expected<void, StartupError> read_settings(const EnvReader& env, const SettingTable<Values>& table,
                                                Values& values) {
  for (const SettingRow<Values>& row : table.rows)
    if (auto read = read_setting(env, row, values); !read) return read;
  if (table.finish) return table.finish(values);
  return {};
}

// ---- Rules shared by the tables ----
// Each is a reader for a row whose value lands in `member`; the range is
// part of the rule.

template <class>
struct setting_member;
template <class Owner, class Value>
struct setting_member<Value Owner::*> {
  using owner = Owner;
  using value = Value;
};
template <auto member>
using setting_owner = typename setting_member<decltype(member)>::owner;
template <auto member>
using setting_value = typename setting_member<decltype(member)>::value;

// The value as given, any UTF-8 text.
template <auto member>
std::expected<void, StartupError> any_text(const SettingInfo&, std::optional<std::string_view> text,
                                           setting_owner<member>& values) {
  values.*member = setting_value<member>(text.value_or(""));
  return {};
}

// An integer: "KEY must be an integer" with the parser's reason otherwise.
template <auto member>
std::expected<void, StartupError> integer(const SettingInfo& setting, std::optional<std::string_view> text,
                                          setting_owner<member>& values) {
  auto value = decimal::parse<setting_value<member>>(text.value_or(""));
  if (!value) return setting_failure(std::string(setting.key) + " must be an integer", {value.error()});
  values.*member = *value;
  return {};
}

// A whole number of seconds from `min` to `max`.
template <auto member, std::int64_t min, std::int64_t max>
std::expected<void, StartupError> seconds_between(const SettingInfo& setting, std::optional<std::string_view> text,
                                                  setting_owner<member>& values) {
  auto seconds = decimal::parse<std::int64_t>(text.value_or(""));
  if (!seconds) return setting_failure(std::string(setting.key) + " must be an integer", {seconds.error()});
  if (*seconds < min || *seconds > max)
    return setting_failure(std::string(setting.key) + " must be between " + std::to_string(min) + " and " +
                           std::to_string(max) + " seconds");
  values.*member = *seconds;
  return {};
}

// An integer from 1 up: "KEY must be a positive integer" for anything else.
template <auto member>
std::expected<void, StartupError> positive(const SettingInfo& setting, std::optional<std::string_view> text,
                                           setting_owner<member>& values) {
  auto value = decimal::parse<setting_value<member>>(text.value_or(""));
  if (!value || *value == 0) return setting_failure(std::string(setting.key) + " must be a positive integer");
  values.*member = *value;
  return {};
}

// `value` in decimal, usable as a row's default so that a constant shared
// with other code is written once.
template <std::uint64_t value>
inline constexpr auto decimal_chars = [] {
  std::array<char, 21> digits{};
  std::size_t length = 0;
  std::uint64_t rest = value;
  do {
    digits[length++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  std::array<char, 21> text{};
  for (std::size_t i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
  return std::pair{text, length};
}();
template <std::uint64_t value>
inline constexpr std::string_view decimal_text{decimal_chars<value>.first.data(), decimal_chars<value>.second};

// ---- The host's own settings ----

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
