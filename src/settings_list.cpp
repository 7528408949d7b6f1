#include "settings_list.hpp"

#include <algorithm>
#include <array>

namespace tarnwick {
namespace {

// One table of the reading order, read into its owner's part of Settings.
struct Step {
  std::expected<void, StartupError> (*read)(const EnvReader& env, Settings& settings);
  void (*describe)(std::vector<SettingInfo>& into);
};

template <auto table>
constexpr Step step() {
  using Values = typename decltype(table())::values_type;
  return Step{
      [](const EnvReader& env, Settings& settings) { return read_settings(env, table(), static_cast<Values&>(settings)); },
      [](std::vector<SettingInfo>& into) {
        for (const auto& row : table().rows) into.push_back(row.info);
      }};
}

// The order start-up reads the settings in, and so the order of their
// checks: the first failure is the one reported.
constexpr std::array reading_order = {
    step<&host_database_settings>(),  // DATABASE_URL
    step<&auth::account_settings>(),  // ADMIN_USERNAME, ADMIN_PASSWORD
    step<&host_listen_settings>(),    // PORT, BIND_ADDR
    step<&storage::settings>(),       // FILE_STORAGE_DIR, FILE_PUBLIC_BASE_URL, FILE_CONFIG_ID
    step<&auth::session_settings>(),  // AUTH_COOKIE_SECURE, ACCESS_TOKEN_TTL_SECONDS
    step<&host_network_settings>(),   // CORS, allowlist, pool size, statement timeout
    step<&content::settings>(),       // LISTING_TOTAL_CACHE_SECONDS
    step<&host_process_settings>(),   // limits, threads, ops listener, logging
    step<&api::settings>(),           // ID_WORKER_ID, read on first use
};

}  // namespace

std::expected<Settings, StartupError> load_settings(const EnvReader& env) {
  Settings settings;
  for (const Step& step : reading_order)
    if (auto read = step.read(env, settings); !read) return std::unexpected(std::move(read.error()));
  return settings;
}

std::vector<SettingInfo> all_settings() {
  std::vector<SettingInfo> rows;
  for (const Step& step : reading_order) step.describe(rows);
  return rows;
}

std::string settings_help_text() {
  const std::vector<SettingInfo> rows = all_settings();
  std::size_t width = 0;
  for (const SettingInfo& row : rows) width = std::max(width, row.key.size());
  std::string text;
  for (const SettingInfo& row : rows) {
    text += "  " + std::string(row.key) + std::string(width - row.key.size() + 2, ' ');
    text += row.required ? std::string("required") : "default: " + shown_default(row);
    text += "  " + std::string(row.description) + "\n";
  }
  return text;
}

}  // namespace tarnwick
