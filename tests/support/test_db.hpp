#pragma once
// Databases for tests that need PostgreSQL: each test file makes its own
// database on the server named by TEST_PG_URL_BASE and fills it with the
// development schema. Blocking libpq is fine here; failures throw
// std::runtime_error, which GoogleTest reports as a failed test.

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/pg/forward.hpp"

namespace tarnwick::testing {

// TEST_PG_URL_BASE (e.g. "postgresql://postgres@127.0.0.1:55432"), or empty
// when unset: the caller then skips with GTEST_SKIP().
std::string pg_url_base();

// The URL of database `name` on the server of `base` (any query part of
// `base`, such as "?sslmode=disable", is kept).
std::string database_url(std::string_view base, std::string_view name);

// Drops database `name` plus the process id if it exists (WITH (FORCE)),
// creates it and, when
// `with_schema` is set, loads sql/schema.sql, sql/indexes.sql and then
// sql/seed-dev.sql from the source tree (each skipped when absent). Returns its URL.
std::string fresh_database(std::string_view name, bool with_schema = true);

// Runs `sql` (one or more statements) on `url` and throws on failure.
void run_sql(const std::string& url, const std::string& sql);

// The first column of the first row `sql` gives on `url`, as text ("" when
// there is no row or it failed).
std::string query_value(const std::string& url, const std::string& sql);

// True when TEST_PGDATA and TEST_PG_BIN are set, i.e. restart_server() can
// work; tests that need it skip otherwise.
bool restart_configured();

// Restarts the PostgreSQL server with "pg_ctl restart -m fast -w" on
// TEST_PGDATA using TEST_PG_BIN, as the OS user TEST_PG_USER when set and we
// are root. The server's output goes to TEST_PG_LOG, else to
// "$TEST_PGDATA/restart.log". Returns false when not configured or when
// pg_ctl fails. Every connection to the server is cut: use it rarely.
bool restart_server();

// Stops ("pg_ctl stop -m fast -w") and starts ("pg_ctl start -w") the server
// in the same way. False when not configured or when pg_ctl fails.
bool stop_server();
bool start_server();
// "pg_ctl stop -m immediate": the server's processes end at once, without
// answering what is in flight; the next start recovers from the WAL.
bool stop_server_immediately();

// Sends `signal` to the server's postmaster and all its children: SIGSTOP
// freezes the whole server (connections are accepted by the kernel but never
// answered), SIGCONT thaws it.
bool signal_server(int signal);

// The value of a database call that must succeed; a failure throws with the
// error's diagnostic form (works inside coroutines, unlike ASSERT_*).
template <class T>
T must(std::expected<T, pg::Error> result) {
  if (!result) throw std::runtime_error(result.error().debug());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tarnwick::testing
