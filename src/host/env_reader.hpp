#pragma once
// Where settings come from. Start-up reads the process environment; tests
// hand in a map.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The raw value of one key (any bytes), or nullopt when the key is absent.
using EnvReader = std::function<std::optional<std::string>(std::string_view key)>;

EnvReader process_env_reader();

inline constexpr std::string_view env_not_found_text = "environment variable not found";
inline constexpr std::string_view env_not_unicode_text = "environment variable was not valid unicode";

// The value when present and valid UTF-8; anything else counts as absent.
std::optional<std::string> read_env_text(const EnvReader& env, std::string_view key);

// Like read_env_text, but says why there is no value (one of the texts above).
std::expected<std::string, std::string> read_required_env_text(const EnvReader& env, std::string_view key);

}  // namespace tarnwick
