#include "host/settings.hpp"

#include <system_error>

#include "host/ascii.hpp"
#include "host/decimal.hpp"
#include "host/ip_address_text.hpp"
#include "host/logging.hpp"
#include "host/trim.hpp"

namespace tarnwick {
namespace {

std::unexpected<StartupError> fail(std::string text, std::vector<std::string> causes = {}) {
  return std::unexpected(StartupError{std::move(text), std::move(causes)});
}

bool means_false(std::string_view text) {
  const std::string lowered = ascii::lowered(trim::unicode_white_space(text));
  return lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off";
}

// An existing directory is fine; an empty path names the working directory,
// which exists already.
std::expected<void, std::error_code> create_storage_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// A whole number of seconds from 0 to `max` into `value`, when the setting
// `key` is there.
std::expected<void, StartupError> read_seconds(const EnvReader& env, const std::string& key, std::int64_t max,
                                               std::int64_t& value) {
  const auto text = read_env_text(env, key);
  if (!text) return {};
  auto seconds = decimal::parse<std::int64_t>(*text);
  if (!seconds) return fail(key + " must be an integer", {seconds.error()});
  if (*seconds < 0 || *seconds > max)
    return fail(key + " must be between 0 and " + std::to_string(max) + " seconds");
  value = *seconds;
  return {};
}

}  // namespace

std::expected<Settings, StartupError> load_settings(const EnvReader& env) {
  Settings settings;

  auto database_url = read_required_env_text(env, "DATABASE_URL");
  if (!database_url) return fail("DATABASE_URL is required", {database_url.error()});
  settings.database_url = std::move(*database_url);

  settings.admin_username = trim::unicode_white_space(read_env_text(env, "ADMIN_USERNAME").value_or("admin"));

  auto admin_password = read_required_env_text(env, "ADMIN_PASSWORD");
  if (!admin_password) return fail("ADMIN_PASSWORD is required", {admin_password.error()});
  settings.admin_password = std::move(*admin_password);

  // Checked only once both are read, so a missing password is reported
  // before an empty user name. Lengths are UTF-8 bytes.
  if (settings.admin_username.empty()) return fail("ADMIN_USERNAME must not be empty");
  if (settings.admin_password.size() < 8) return fail("ADMIN_PASSWORD must contain at least 8 characters");
  if (settings.admin_password.size() < 20) {
    settings.admin_password_short = true;
    log::warn("ADMIN_PASSWORD is shorter than the recommended 20 characters");
  }

  // An unusable port falls back to the default without a word.
  std::uint16_t port = 7778;
  if (auto text = read_env_text(env, "PORT")) port = decimal::parse<std::uint16_t>(*text).value_or(port);

  auto bind_address = parse_ip_address(read_env_text(env, "BIND_ADDR").value_or("127.0.0.1"));
  if (!bind_address) return fail("BIND_ADDR must be an IP address", {bind_address.error()});
  settings.listen_endpoint = boost::asio::ip::tcp::endpoint(*bind_address, port);

  settings.file_storage_dir =
      std::filesystem::path(read_env_text(env, "FILE_STORAGE_DIR").value_or(std::string(default_file_storage_dir)));

  std::string base_url =
      read_env_text(env, "FILE_PUBLIC_BASE_URL").value_or(std::string(default_file_public_base_url));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return fail("FILE_PUBLIC_BASE_URL must start with http:// or https://");
  }
  settings.file_public_base_url = std::move(base_url);

  if (auto text = read_env_text(env, "FILE_CONFIG_ID")) {
    auto id = decimal::parse<std::int64_t>(*text);
    if (!id) return fail("FILE_CONFIG_ID must be an integer", {id.error()});
    settings.file_config_id = *id;
  }

  if (auto created = create_storage_dir(settings.file_storage_dir); !created) {
    return fail("create FILE_STORAGE_DIR " + settings.file_storage_dir.string(), {created.error().message()});
  }

  if (auto text = read_env_text(env, "AUTH_COOKIE_SECURE")) settings.auth_cookie_secure = !means_false(*text);

  if (auto text = read_env_text(env, "ACCESS_TOKEN_TTL_SECONDS")) {
    auto ttl = decimal::parse<std::int64_t>(*text);
    if (!ttl) return fail("ACCESS_TOKEN_TTL_SECONDS must be an integer", {ttl.error()});
    if (*ttl < 60 || *ttl > 3600) return fail("ACCESS_TOKEN_TTL_SECONDS must be between 60 and 3600 seconds");
    settings.access_token_ttl_seconds = *ttl;
  }

  auto cors_origins = load_cors_origins(env);
  if (!cors_origins) return std::unexpected(std::move(cors_origins.error()));
  settings.cors_origins = std::move(*cors_origins);

  auto ip_allowlist = load_ip_allowlist(env);
  if (!ip_allowlist) return std::unexpected(std::move(ip_allowlist.error()));
  settings.ip_allowlist = std::move(*ip_allowlist);

  if (auto text = read_env_text(env, "DB_MAX_CONNECTIONS")) {
    auto max = decimal::parse<std::uint32_t>(*text);
    if (!max || *max == 0) return fail("DB_MAX_CONNECTIONS must be a positive integer");
    settings.db_max_connections = *max;
  }

  if (auto read = read_seconds(env, "DB_STATEMENT_TIMEOUT_SECONDS", 86400, settings.db_statement_timeout_seconds);
      !read)
    return std::unexpected(std::move(read.error()));
  if (auto read = read_seconds(env, "LISTING_TOTAL_CACHE_SECONDS", 3600, settings.listing_total_cache_seconds); !read)
    return std::unexpected(std::move(read.error()));

  if (auto text = read_env_text(env, "MAX_CONNECTIONS")) {
    auto max = decimal::parse<std::size_t>(*text);
    if (!max || *max == 0) return fail("MAX_CONNECTIONS must be a positive integer");
    settings.max_connections = *max;
  }

  if (auto text = read_env_text(env, "BODY_BUDGET_BYTES")) {
    auto budget = decimal::parse<std::uint64_t>(*text);
    if (!budget || *budget == 0) return fail("BODY_BUDGET_BYTES must be a positive integer");
    settings.body_budget_bytes = *budget;
  }

  auto worker_threads = load_worker_threads(env);
  if (!worker_threads) return std::unexpected(std::move(worker_threads.error()));
  settings.worker_threads = *worker_threads;

  auto ops_endpoint = load_ops_bind(env);
  if (!ops_endpoint) return std::unexpected(std::move(ops_endpoint.error()));
  settings.ops_endpoint = *ops_endpoint;

  auto log_format = load_log_format(env);
  if (!log_format) return std::unexpected(std::move(log_format.error()));
  settings.log_format = *log_format;

  return settings;
}

std::expected<log::Format, StartupError> load_log_format(const EnvReader& env) {
  const auto text = read_env_text(env, "VORN_LOG_FORMAT");
  if (!text || *text == "text") return log::Format::text;
  if (*text == "json") return log::Format::json;
  return fail("VORN_LOG_FORMAT must be text or json");
}

std::expected<std::optional<std::size_t>, StartupError> load_worker_threads(const EnvReader& env) {
  const auto text = read_env_text(env, "WORKER_THREADS");
  if (!text) return std::nullopt;
  auto count = decimal::parse<std::size_t>(*text);
  if (!count || *count == 0) return fail("WORKER_THREADS must be a positive integer");
  // Far more threads than any machine has cores only wait for their turn,
  // and a typing slip must not exhaust the process's threads.
  if (*count > max_worker_threads) return fail("WORKER_THREADS must be at most " + std::to_string(max_worker_threads));
  return *count;
}

std::expected<std::optional<boost::asio::ip::tcp::endpoint>, StartupError> load_ops_bind(const EnvReader& env) {
  const auto text = read_env_text(env, "OPS_BIND");
  // Empty, as an environment file leaves a key it lists without a value:
  // off, like absent.
  if (!text || text->empty()) return std::nullopt;
  const auto bad = [](std::string cause) { return fail("OPS_BIND must be ADDRESS:PORT", {std::move(cause)}); };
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
  return boost::asio::ip::tcp::endpoint(*ip, *port);
}

}  // namespace tarnwick
