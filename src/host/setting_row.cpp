#include "host/setting_row.hpp"

namespace tarnwick {

std::unexpected<StartupError> setting_failure(std::string text, std::vector<std::string> causes) {
  return std::unexpected(StartupError{std::move(text), std::move(causes)});
}

std::string shown_default(const SettingInfo& setting) {
  if (setting.required) return "required";
  if (!setting.default_value) return std::string(setting.default_note);
  std::string shown(*setting.default_value);
  if (!setting.default_note.empty()) shown += " (" + std::string(setting.default_note) + ")";
  return shown;
}

std::expected<std::optional<std::string>, StartupError> setting_text(const EnvReader& env,
                                                                     const SettingInfo& setting) {
  if (setting.required) {
    auto text = read_required_env_text(env, setting.key);
    if (!text) return setting_failure(std::string(setting.key) + " is required", {text.error()});
    return std::optional<std::string>(std::move(*text));
  }
  if (auto text = read_env_text(env, setting.key)) return text;
  if (setting.default_value) return std::optional<std::string>(*setting.default_value);
  return std::optional<std::string>();
}

}  // namespace tarnwick
