#pragma once
// One human-readable line per event on standard output:
//   2026-12-15T07:07:44.123456Z  INFO tarnwick_api: message name=value name=value
// The filter comes from VORN_LOG (directives such as "info" or
// "tarnwick_api=debug,http=info"); without it, info and above for the
// service's own target and the request tracing, nothing from elsewhere.
// Never pass a secret (password, token, cookie) as a field.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

inline constexpr std::string_view service_target = "tarnwick_api";
inline constexpr std::string_view http_target = "http";  // request tracing

struct Field {
  std::string_view name;
  std::string value;
};

// Installs the filter; an absent or invalid directive gives the default.
void install(const std::optional<std::string>& directive);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::error, service_target, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::warn, service_target, message, fields);
}
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::info, service_target, message, fields);
}
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::debug, service_target, message, fields);
}

}  // namespace tarnwick::log
