/*
 * Reads settings through a replaceable lookup function; both text readers share one check, and
 * read_env_text() drops the reason that read_required_env_text() gives.
 */
#include "host/env_reader.hpp"

#include <cstdlib>

#include "host/utf8.hpp"

namespace tarnwick {

EnvReader process_env_reader() {
  return [](std::string_view key) -> std::optional<std::string> {
    // Start-up reads the environment from one thread, before serving begins.
    const char* value = std::getenv(std::string(key).c_str());
    // Null means the key is absent; a variable set to nothing still comes back as a present, empty
    // value.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> read_env_text(const EnvReader& env, std::string_view key) {
  auto value = read_required_env_text(env, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::string, std::string> read_required_env_text(const EnvReader& env, std::string_view key) {
  auto value = env(key);
  if (!value) return std::unexpected(std::string(env_not_found_text));
  if (!utf8::is_valid(*value)) return std::unexpected(std::string(env_not_unicode_text));
  return std::move(*value);
}

}  // namespace tarnwick
