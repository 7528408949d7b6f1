/*
 * Turns errors into one-line diagnostics for the log and C++ values into the typed text parameters
 * that statements bind. Error::debug() builds its line from kind_name() and the quoting helper,
 * while the to_param overloads pair a value's text with the matching type OID.
 */
#include "host/pg/types.hpp"

#include <cstdio>

#include "host/pg/timestamp_text.hpp"

namespace tarnwick::pg {
namespace {

// Quotes `text` so that the diagnostic stays on one line whatever the server
// or libpq wrote (libpq's connection errors span several lines).
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::sql: return "sql";
    case ErrorKind::connection_lost: return "connection_lost";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::pool_closed: return "pool_closed";
    case ErrorKind::pool_wait_timed_out: return "pool_wait_timed_out";
    case ErrorKind::bad_value: return "bad_value";
    case ErrorKind::bad_parameter: return "bad_parameter";
    case ErrorKind::usage: return "usage";
    case ErrorKind::outside: return "outside";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

// The message is written even when empty. Optional parts before it end with a comma and those
// after it start with one, so any combination reads cleanly, such as kind: timeout, message: "x",
// connection: 3.
std::string Error::debug() const {
  if (kind == ErrorKind::outside) return message;
  std::string out = "Database(PgError { ";
  if (kind != ErrorKind::sql) {
    out += "kind: ";
    out += kind_name(kind);
    out += ", ";
  }
  if (!sqlstate.empty()) {
    out += "sqlstate: ";
    append_quoted(out, sqlstate);
    out += ", ";
  }
  out += "message: ";
  append_quoted(out, message);
  if (connection_id != 0) {
    out += ", connection: ";
    out += std::to_string(connection_id);
  }
  if (in_doubt) out += ", in_doubt: true";
  out += " })";
  return out;
}

Param to_param(std::int16_t v) { return {Oid::int2, std::to_string(v)}; }
Param to_param(std::int32_t v) { return {Oid::int4, std::to_string(v)}; }
Param to_param(std::int64_t v) { return {Oid::int8, std::to_string(v)}; }
Param to_param(bool v) { return {Oid::bool_, std::string(v ? "true" : "false")}; }
Param to_param(std::string v) { return {Oid::text, std::move(v)}; }
Param to_param(std::string_view v) { return {Oid::text, std::string(v)}; }
// Without this overload a string literal would bind as a boolean, because pointer to bool is a
// built-in conversion and wins over building a std::string. A null pointer binds a text NULL.
Param to_param(const char* v) {
  if (v == nullptr) return {Oid::text, std::nullopt};
  return {Oid::text, std::string(v)};
}
Param to_param(const Jsonb& v) { return {Oid::jsonb, v.text}; }
Param to_param(Timestamp v) { return {Oid::timestamp, format_timestamp(v)}; }

}  // namespace tarnwick::pg
