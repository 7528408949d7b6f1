/*
 * Recreates and queries PostgreSQL databases for tests over blocking libpq, and controls the
 * server itself through pg_ctl and signals. The SQL entry points open a connection of their own
 * and close it before returning, so no session state carries over from one call to the next. A
 * fresh database takes two connections: one to "postgres" that drops and creates it, then one to
 * the new database that loads the schema files. The server controls report false without acting
 * unless TEST_PGDATA and TEST_PG_BIN are both set.
 */
#include "support/test_db.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <libpq-fe.h>

namespace tarnwick::testing {
namespace {

// libpq wants PQfinish even for a connection that failed to open, so the owner releases it on the
// throwing path too.
struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct Clear {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Unset and set-to-nothing both give "", so callers test only for emptiness.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::unique_ptr<PGconn, Finish> connect_blocking(const std::string& url) {
  std::unique_ptr<PGconn, Finish> conn(PQconnectdb(url.c_str()));
  // A null pointer means libpq could not allocate; a refused connection is an object that carries
  // its own error text.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test database: cannot connect: " +
                             std::string(conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  // Drops notices that libpq would print to standard error, such as the one from DROP DATABASE IF
  // EXISTS when there is nothing to drop.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

void exec(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, Clear> res(PQexec(conn, sql.c_str()));
  const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  // PQexec stops at the first failing statement and returns the last result, so one check covers a
  // whole file. A file with no statements gives PGRES_EMPTY_QUERY, which passes.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    throw std::runtime_error("test database: statement failed: " + std::string(PQerrorMessage(conn)));
  }
}

std::string quote_identifier(PGconn* conn, std::string_view name) {
  // The result already has its double quotes and is libpq's memory: copy it, then release it with
  // PQfreemem.
  char* quoted = PQescapeIdentifier(conn, name.data(), name.size());
  if (!quoted) throw std::runtime_error("test database: bad name: " + std::string(PQerrorMessage(conn)));
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

void load_file_if_present(PGconn* conn, const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  exec(conn, text.str());
}

// Quotes for the shell: an inner quote closes the string, adds an escaped quote and reopens it, so
// it's becomes 'it'\''s'.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string pg_url_base() { return env("TEST_PG_URL_BASE"); }

std::string database_url(std::string_view base, std::string_view name) {
  std::string_view query;
  if (const auto q = base.find('?'); q != std::string_view::npos) {
    query = base.substr(q);
    base = base.substr(0, q);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(name) + std::string(query);
}

std::string fresh_database(std::string_view requested_name, bool with_schema) {
  // Every test process gets its own database: the tests of one file run as
  // separate processes, possibly at the same time.
  const std::string name = std::string(requested_name) + "_" + std::to_string(::getpid());
  const std::string base = pg_url_base();
  if (base.empty()) throw std::runtime_error("TEST_PG_URL_BASE is not set");
  {
    auto admin = connect_blocking(database_url(base, "postgres"));
    const std::string quoted = quote_identifier(admin.get(), name);
    // Two calls, not one string: PostgreSQL refuses both statements inside a transaction, and
    // statements sent together in one PQexec share an implicit one.
    exec(admin.get(), "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)");
    exec(admin.get(), "CREATE DATABASE " + quoted);
  }
  const std::string url = database_url(base, name);
  if (with_schema) {
    auto conn = connect_blocking(url);
    const std::filesystem::path source = TARNWICK_SOURCE_DIR;
    load_file_if_present(conn.get(), source / "sql" / "schema.sql");
    load_file_if_present(conn.get(), source / "sql" / "indexes.sql");
    load_file_if_present(conn.get(), source / "sql" / "seed-dev.sql");
  }
  return url;
}

void run_sql(const std::string& url, const std::string& sql) {
  auto conn = connect_blocking(url);
  exec(conn.get(), sql);
}

std::string query_value(const std::string& url, const std::string& sql) {
  auto conn = connect_blocking(url);
  std::unique_ptr<PGresult, Clear> res(PQexec(conn.get(), sql.c_str()));
  // SQL NULL also reads as "", because PQgetvalue returns an empty string for it. A failed
  // connection still throws.
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) == 0) return "";
  return PQgetvalue(res.get(), 0, 0);
}

bool restart_configured() { return !env("TEST_PGDATA").empty() && !env("TEST_PG_BIN").empty(); }

namespace {

// Runs "pg_ctl ACTION ... -D TEST_PGDATA" as the server's user.
bool pg_ctl(const std::string& action) {
  if (!restart_configured()) return false;
  const std::string data = env("TEST_PGDATA");
  std::string log = env("TEST_PG_LOG");
  if (log.empty()) log = data + "/restart.log";
  // -l sends the server's output to a file: without it the new server would
  // inherit (and hold open) this test's standard output.
  std::string command = single_quoted(env("TEST_PG_BIN") + "/pg_ctl") + " " + action + " -w -D " +
                        single_quoted(data) + " -l " + single_quoted(log) + " >/dev/null 2>&1";
  const std::string user = env("TEST_PG_USER");
  // pg_ctl refuses to run as root. The command is quoted a second time so that it reaches su as
  // the single argument of -c.
  if (!user.empty() && ::geteuid() == 0) command = "su " + single_quoted(user) + " -c " + single_quoted(command);
  return std::system(command.c_str()) == 0;
}

}  // namespace

bool restart_server() { return pg_ctl("restart -m fast"); }
bool stop_server() { return pg_ctl("stop -m fast"); }
bool start_server() { return pg_ctl("start"); }
bool stop_server_immediately() { return pg_ctl("stop -m immediate"); }

bool signal_server(int signal) {
  if (!restart_configured()) return false;
  std::ifstream pid_file(env("TEST_PGDATA") + "/postmaster.pid");
  ::pid_t postmaster = 0;
  if (!(pid_file >> postmaster) || postmaster <= 0) return false;
  // The postmaster and its children (backends and background processes).
  std::vector<::pid_t> pids{postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so read after ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state;
    ::pid_t parent = 0;
    // For "123 (postgres) S 100 ..." this reads state S and parent 100, so 123 is taken when the
    // postmaster is 100.
    if (rest >> state >> parent && parent == postmaster) pids.push_back(static_cast<::pid_t>(std::stol(name)));
  }
  bool all = true;
  // kill stands before && so that a failure for one process does not keep the signal from the
  // rest.
  for (const ::pid_t pid : pids) all = ::kill(pid, signal) == 0 && all;
  return all;
}

}  // namespace tarnwick::testing
