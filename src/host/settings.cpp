#include "host/settings.hpp"

#include "host/ip_address_text.hpp"

namespace tarnwick {
namespace {

using Result = std::expected<void, StartupError>;
using Text = std::optional<std::string_view>;

// An unusable port falls back to the default without a word.
Result read_port(const SettingInfo& setting, Text text, HostSettings& values) {
  auto port = decimal::parse<std::uint16_t>(text.value_or(""));
  if (!port) port = decimal::parse<std::uint16_t>(setting.default_value.value_or(""));
  values.listen_endpoint.port(port.value_or(0));
  return {};
}

Result read_bind_address(const SettingInfo&, Text text, HostSettings& values) {
  auto address = parse_ip_address(text.value_or(""));
  if (!address) return setting_failure("BIND_ADDR must be an IP address", {address.error()});
  values.listen_endpoint.address(*address);
  return {};
}

Result read_cors_origins(const SettingInfo&, Text text, HostSettings& values) {
  auto origins = parse_cors_origins(text.value_or(""));
  if (!origins) return std::unexpected(std::move(origins.error()));
  values.cors_origins = std::move(*origins);
  return {};
}

Result read_ip_allowlist(const SettingInfo&, Text text, HostSettings& values) {
  auto networks = parse_ip_allowlist(text);
  if (!networks) return std::unexpected(std::move(networks.error()));
  values.ip_allowlist = std::move(*networks);
  return {};
}

Result read_worker_threads(const SettingInfo& setting, Text text, HostSettings& values) {
  if (!text) {
    values.worker_threads = std::nullopt;
    return {};
  }
  auto count = decimal::parse<std::size_t>(*text);
  if (!count || *count == 0) return setting_failure(std::string(setting.key) + " must be a positive integer");
  // Far more threads than any machine has cores only wait for their turn,
  // and a typing slip must not exhaust the process's threads.
  if (*count > max_worker_threads)
    return setting_failure(std::string(setting.key) + " must be at most " + std::to_string(max_worker_threads));
  values.worker_threads = *count;
  return {};
}

Result read_ops_bind(const SettingInfo&, Text text, HostSettings& values) {
  // Empty, as an environment file leaves a key it lists without a value:
  // off, like absent.
  if (!text || text->empty()) {
    values.ops_endpoint = std::nullopt;
    return {};
  }
  const auto bad = [](std::string cause) { return setting_failure("OPS_BIND must be ADDRESS:PORT", {std::move(cause)}); };
  const std::string_view value = *text;
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view address = value.substr(0, colon);
  // An IPv6 address is written in brackets, so that its colons are not
  // taken for the port's.
  if (address.starts_with('[')) {
    if (!address.ends_with(']')) return bad(std::string(invalid_ip_address_text));
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return bad(std::string(invalid_ip_address_text));
  }
  auto ip = parse_ip_address(address);
  if (!ip) return bad(ip.error());
  auto port = decimal::parse<std::uint16_t>(value.substr(colon + 1));
  if (!port) return bad(port.error());
  if (*port == 0) return bad("port 0");
  values.ops_endpoint = boost::asio::ip::tcp::endpoint(*ip, *port);
  return {};
}

Result read_log_format(const SettingInfo&, Text text, HostSettings& values) {
  if (text == "text") values.log_format = log::Format::text;
  else if (text == "json") values.log_format = log::Format::json;
  else return setting_failure("VORN_LOG_FORMAT must be text or json");
  return {};
}

const SettingRow<HostSettings> database_rows[] = {
    {{.key = "DATABASE_URL",
      .description = "PostgreSQL connection URL (postgresql://user:password@host:port/db), used as given",
      .owner = "host",
      .required = true},
     &any_text<&HostSettings::database_url>},
};

const SettingRow<HostSettings> listen_rows[] = {
    {{.key = "PORT",
      .default_value = "7778",
      .description = "TCP port to listen on; an unparsable value falls back to the default",
      .owner = "host"},
     &read_port},
    {{.key = "BIND_ADDR",
      .default_value = "127.0.0.1",
      .description = "IPv4 or IPv6 address to listen on (no port)",
      .owner = "host"},
     &read_bind_address},
};

const SettingRow<HostSettings> network_rows[] = {
    {{.key = "CORS_ALLOWED_ORIGINS",
      .default_value = default_cors_origins,
      .description = "browser origins allowed to call with credentials, separated by commas, semicolons or "
                     "whitespace; matched exactly",
      .owner = "host"},
     &read_cors_origins},
    {{.key = "IP_ALLOWLIST",
      .default_note = "empty (off)",
      .description = "IP networks (10.0.0.0/8, ::1, ...) allowed to reach any path; others get 403",
      .owner = "host"},
     &read_ip_allowlist},
    {{.key = "DB_MAX_CONNECTIONS",
      .default_value = decimal_text<pg::default_max_connections>,
      .description = "size of the database connection pool; a positive integer",
      .owner = "host"},
     &positive<&HostSettings::db_max_connections>},
    {{.key = "DB_STATEMENT_TIMEOUT_SECONDS",
      .default_value = "30",
      .description = "time limit of every database statement, 0 to 86400; 0 means none",
      .owner = "host"},
     &seconds_between<&HostSettings::db_statement_timeout_seconds, 0, 86400>},
};

const SettingRow<HostSettings> process_rows[] = {
    {{.key = "MAX_CONNECTIONS",
      .default_value = "10000",
      .description = "open client connections; one beyond it is accepted and closed at once",
      .owner = "host"},
     &positive<&HostSettings::max_connections>},
    {{.key = "BODY_BUDGET_BYTES",
      .default_value = "268435456",
      .default_note = "256 MiB",
      .description = "request bodies buffered at once over all connections; a positive integer",
      .owner = "host"},
     &positive<&HostSettings::body_budget_bytes>},
    {{.key = "WORKER_THREADS",
      .default_note = "the CPUs the process may use",
      .description = "request threads, 1 to 1024; by default one per CPU of the affinity mask and CPU quota",
      .owner = "host"},
     &read_worker_threads},
    {{.key = "OPS_BIND",
      .default_note = "empty (off)",
      .description = "ADDRESS:PORT of the ops listener (/livez, /readyz, /metrics, /openapi.json)",
      .owner = "host"},
     &read_ops_bind},
    // Read by log::install before anything else, so that start-up's own
    // lines are filtered too.
    {{.key = "VORN_LOG",
      .default_note = "info for the service and request tracing",
      .description = "log filter: a level (debug) or per-target directives (tarnwick_api=debug,http=info)",
      .owner = "host"}},
    {{.key = "VORN_LOG_FORMAT",
      .default_value = "text",
      .description = "layout of log lines: text or json (one object per line)",
      .owner = "host"},
     &read_log_format},
};

// One host setting read by itself, through its row.
template <auto member>
std::expected<setting_value<member>, StartupError> load_alone(const EnvReader& env,
                                                              const SettingTable<HostSettings>& table,
                                                              std::string_view key) {
  HostSettings values;
  for (const SettingRow<HostSettings>& row : table.rows) {
    if (row.info.key != key) continue;
    if (auto read = read_setting(env, row, values); !read) return std::unexpected(std::move(read.error()));
  }
  return std::move(values.*member);
}

}  // namespace

SettingTable<HostSettings> host_database_settings() { return {database_rows}; }
SettingTable<HostSettings> host_listen_settings() { return {listen_rows}; }
SettingTable<HostSettings> host_network_settings() { return {network_rows}; }
SettingTable<HostSettings> host_process_settings() { return {process_rows}; }

std::expected<std::vector<std::string>, StartupError> load_cors_origins(const EnvReader& env) {
  return load_alone<&HostSettings::cors_origins>(env, host_network_settings(), "CORS_ALLOWED_ORIGINS");
}

std::expected<std::vector<IpNetwork>, StartupError> load_ip_allowlist(const EnvReader& env) {
  return load_alone<&HostSettings::ip_allowlist>(env, host_network_settings(), "IP_ALLOWLIST");
}

std::expected<log::Format, StartupError> load_log_format(const EnvReader& env) {
  return load_alone<&HostSettings::log_format>(env, host_process_settings(), "VORN_LOG_FORMAT");
}

std::expected<std::optional<std::size_t>, StartupError> load_worker_threads(const EnvReader& env) {
  return load_alone<&HostSettings::worker_threads>(env, host_process_settings(), "WORKER_THREADS");
}

std::expected<std::optional<boost::asio::ip::tcp::endpoint>, StartupError> load_ops_bind(const EnvReader& env) {
  return load_alone<&HostSettings::ops_endpoint>(env, host_process_settings(), "OPS_BIND");
}

}  // namespace tarnwick
