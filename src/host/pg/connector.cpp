#include "host/pg/connector.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <poll.h>

#include "host/pg/connect_error_text.hpp"
#include "host/trim.hpp"

namespace tarnwick::pg {

Error libpq_error(const PGconn* conn) {
  std::string message(trim::trailing(conn ? PQerrorMessage(conn) : "out of memory", "\n "));
  if (message.empty()) message = "unknown libpq error";
  return Error::of(ErrorKind::connection_lost, std::move(message));
}

namespace {

// Notices (e.g. "table does not exist, skipping") would otherwise be printed
// on standard error by libpq, outside the service's log format.
void ignore_notice(void*, const char*) {}

}  // namespace

std::expected<ConnectTarget, Error> connect_target(const std::string& url,
                                                   std::chrono::milliseconds statement_timeout) {
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &parse_error);
  if (parsed == nullptr) {
    std::string message(trim::trailing(parse_error ? parse_error : "invalid connection URL", "\n"));
    PQfreemem(parse_error);
    // libpq quotes the offending part of the URL, and that part can be the
    // password ("invalid percent-encoded token: "…"").
    return std::unexpected(Error::of(ErrorKind::usage, safe_connect_error(message, url_secrets(url, {}, {}))));
  }
  ConnectTarget target;
  std::string options;
  std::string_view user, password;
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "options") {
      options = option->val;
      continue;
    }
    if (keyword == "user") user = option->val;
    if (keyword == "password") password = option->val;
    target.keywords.emplace_back(option->keyword);
    target.values.emplace_back(option->val);
  }
  target.secrets = url_secrets(url, user, password);
  PQconninfoFree(parsed);
  // A later -c wins over one the URL may carry.
  if (!options.empty()) options += ' ';
  options += "-c statement_timeout=" + std::to_string(statement_timeout.count());
  target.keywords.emplace_back("options");
  target.values.push_back(std::move(options));
  return target;
}

namespace {

// libpq's connection errors quote hosts, ports and names taken from the URL,
// which can be pieces of its password.
Error connect_error(const PGconn* conn, const ConnectTarget& target) {
  Error error = libpq_error(conn);
  error.message = safe_connect_error(error.message, target.secrets);
  return error;
}

}  // namespace

std::expected<PgConnPtr, Error> establish_blocking(const ConnectTarget& target,
                                                   std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < target.keywords.size(); ++i) {
    keywords.push_back(target.keywords[i].c_str());
    values.push_back(target.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PgConnPtr conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) return std::unexpected(Error::of(ErrorKind::connection_lost, "out of memory starting a connection"));
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(connect_error(conn.get(), target));

  // libpq's protocol: behave as if the last poll asked for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return std::unexpected(connect_error(conn.get(), target));
    if (status == PGRES_POLLING_READING || status == PGRES_POLLING_WRITING) {
      // The socket can change after every PQconnectPoll (libpq moves on to
      // the next address or host, or retries without TLS), so read it anew
      // each round instead of keeping the first one.
      const int fd = PQsocket(conn.get());
      if (fd < 0) return std::unexpected(connect_error(conn.get(), target));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(Error::of(ErrorKind::timeout, "timed out connecting to the database server"));
      pollfd watch{fd, static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        return std::unexpected(
            Error::of(ErrorKind::connection_lost, std::string("poll() failed while connecting: ") + std::strerror(errno)));
      }
      if (ready <= 0) continue;  // interrupted or timed out: the deadline check above decides
    }
    status = PQconnectPoll(conn.get());
  }

  if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(connect_error(conn.get(), target));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return conn;
}

}  // namespace tarnwick::pg
