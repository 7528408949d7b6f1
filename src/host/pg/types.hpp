#pragma once
// Values that travel between handlers and PostgreSQL: errors, bound parameters.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::pg {

// What went wrong, for callers that react differently (retry, answer a
// timeout, ...). Everything else about a failure is for the log.
enum class ErrorKind {
  sql,                  // the server reported an error (see `sqlstate`)
  connection_lost,      // no connection could be made, or it broke mid-statement
  timeout,              // the statement or the connection set-up ran out of time
  cancelled,            // the awaiting operation was cancelled by its caller
  pool_closed,          // the pool was closed
  pool_wait_timed_out,  // no connection became free within the acquire timeout
  bad_value,            // a result value could not be read as the asked type
  bad_parameter,        // a parameter that cannot be sent (NUL byte, too many)
  usage,                // misuse of this layer (bad URL, no connection held)
  outside,              // not the database's: a storage step or another cause, logged like one (`message` alone)
};
std::string_view kind_name(ErrorKind kind);

// SQLSTATE values the service tests for.
namespace sqlstate {
inline constexpr std::string_view invalid_sql_statement_name = "26000";  // prepared statement vanished
inline constexpr std::string_view in_failed_transaction = "25P02";
inline constexpr std::string_view query_canceled = "57014";  // statement_timeout or a cancel request
inline constexpr std::string_view program_limit_exceeded = "54000";
inline constexpr std::string_view character_not_in_repertoire = "22021";
}  // namespace sqlstate

// A failed database operation. `debug()` is the diagnostic form written to the
// `e` field of log lines; nothing of it is ever sent to a client.
// (An aggregate, so that feature code may still write Error{.message = ...};
// such an error counts as kind `sql` without a SQLSTATE.)
struct Error {
  std::string message;   // libpq's or PostgreSQL's own text, or ours for pool failures
  std::string sqlstate;  // five-character SQLSTATE when the server reported one
  ErrorKind kind = ErrorKind::sql;
  std::uint64_t connection_id = 0;  // the pool's number for the connection, 0 when none was involved
  // The outcome is in doubt: a statement that commits on its own (one run
  // outside a transaction block, or COMMIT itself) reached the server, and
  // the connection broke (or our deadline or a cancel interrupted the wait)
  // before its answer arrived. It may have been carried out. False for every
  // failure known to have happened before that, or reported by the server on
  // a connection that stayed sound. The kind stays what it is (connection_lost,
  // timeout, cancelled), so that callers that only look at the kind keep
  // answering as they do.
  bool in_doubt = false;
  // When in doubt: the server process that ran the statement. While it
  // lives, its transaction may still commit.
  std::int32_t backend_pid = 0;
  // Explained by an outage the pool knows of (it has logged its start and
  // reports it as a whole), so that callers log this failure quietly.
  bool during_outage = false;

  static Error of(ErrorKind kind, std::string message) { return Error{std::move(message), {}, kind}; }
  // A result value that could not be read as the asked type.
  static Error bad_value(std::string message) { return of(ErrorKind::bad_value, std::move(message)); }
  static Error outside_cause(std::string message) { return of(ErrorKind::outside, std::move(message)); }

  // One line: the kind (unless `sql`), the SQLSTATE, the message and the
  // connection, e.g. Database(PgError { sqlstate: "23505", message: "…", connection: 3 }).
  std::string debug() const;
};

// Timestamps without zone, as the token tables store them: UTC wall clock.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A JSON document bound as jsonb; `text` must be well-formed JSON.
// (The constructors keep Jsonb and Param from being aggregates: g++ 12
// destroys an aggregate temporary built inside a co_await expression twice,
// as in `co_await pool->query(sql, params(Jsonb{text}))`.)
struct Jsonb {
  Jsonb() = default;
  explicit Jsonb(std::string json) : text(std::move(json)) {}
  std::string text;
};

// PostgreSQL type OIDs the service binds with.
enum class Oid : unsigned {
  bool_ = 16,
  int8 = 20,
  int2 = 21,
  int4 = 23,
  text = 25,
  timestamp = 1114,
  jsonb = 3802,
};

// One positional parameter: its declared type and its text form (nullopt = NULL).
struct Param {
  Param() = default;
  Param(Oid type_, std::optional<std::string> value_) : type(type_), value(std::move(value_)) {}
  Oid type = Oid::text;
  std::optional<std::string> value;
};

Param to_param(std::int16_t v);
Param to_param(std::int32_t v);
Param to_param(std::int64_t v);
Param to_param(bool v);
Param to_param(std::string v);
Param to_param(std::string_view v);
Param to_param(const char* v);
Param to_param(const Jsonb& v);
Param to_param(Timestamp v);

template <class T>
struct NullOf;
template <> struct NullOf<std::int16_t> { static constexpr Oid type = Oid::int2; };
template <> struct NullOf<std::int32_t> { static constexpr Oid type = Oid::int4; };
template <> struct NullOf<std::int64_t> { static constexpr Oid type = Oid::int8; };
template <> struct NullOf<bool> { static constexpr Oid type = Oid::bool_; };
template <> struct NullOf<std::string> { static constexpr Oid type = Oid::text; };
template <> struct NullOf<std::string_view> { static constexpr Oid type = Oid::text; };
template <> struct NullOf<Jsonb> { static constexpr Oid type = Oid::jsonb; };
template <> struct NullOf<Timestamp> { static constexpr Oid type = Oid::timestamp; };

// An absent optional binds a NULL of the value's type.
template <class T>
Param to_param(const std::optional<T>& v) {
  if (!v) return Param{NullOf<T>::type, std::nullopt};
  return to_param(*v);
}

using Params = std::vector<Param>;

// params(1, "x", std::optional<int32_t>{}) builds the list in order.
template <class... Ts>
Params params(Ts&&... values) {
  Params out;
  out.reserve(sizeof...(Ts));
  (out.push_back(to_param(std::forward<Ts>(values))), ...);
  return out;
}

}  // namespace tarnwick::pg
