#pragma once
// One line per event on standard output, human-readable by default:
//   2026-12-15T07:07:44.123456Z  INFO tarnwick_api: message name=value name=value
// or, with VORN_LOG_FORMAT=json, one JSON object:
//   {"timestamp":"…","level":"INFO","target":"tarnwick_api","message":"…","name":"value"}
// A line written while a request is handled carries its request_id field.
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

enum class Format { text, json };
// Chooses the layout of every line written from now on (text until called).
void set_format(Format format);

// The request a line is written for. The connection owns one per connection
// and changes `request_id` between requests; it is read only on that
// connection's executor (see log_context.hpp).
struct RequestContext {
  std::string request_id;  // empty between requests
  // The request's caller may only draw on the database pool's bounded share
  // (see pg::Pool::acquire); set by the request pipeline once it knows the
  // caller. Request state, not log state, but it needs the same carrying.
  mutable bool bounded_pool_share = false;
};

// The context of the code running on this thread now, or null.
const RequestContext* current_context();

// Makes `context` current on this thread while it lives, then restores the
// one before (scopes nest: a handler may run another inline).
class ContextScope {
 public:
  explicit ContextScope(const RequestContext* context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const RequestContext* saved_;
};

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
