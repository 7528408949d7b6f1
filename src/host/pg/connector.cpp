#include "host/pg/connector.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>

#include "host/trim.hpp"

namespace tarnwick::pg {

Error libpq_error(const PGconn* conn) {
  std::string message(trim::trailing(conn ? PQerrorMessage(conn) : "out of memory", "\n "));
  if (message.empty()) message = "unknown libpq error";
  return Error{std::move(message), {}};
}

namespace {

// Notices (e.g. "table does not exist, skipping") would otherwise be printed
// on standard error by libpq, outside the service's log format.
void ignore_notice(void*, const char*) {}

}  // namespace

std::expected<PgConnPtr, Error> establish_blocking(const std::string& url,
                                                   std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  PgConnPtr conn(PQconnectStart(url.c_str()));
  if (!conn) return std::unexpected(Error{"out of memory starting a connection", {}});
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(libpq_error(conn.get()));

  // libpq's protocol: behave as if the last poll asked for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return std::unexpected(libpq_error(conn.get()));
    if (status == PGRES_POLLING_READING || status == PGRES_POLLING_WRITING) {
      // The socket can change after every PQconnectPoll (libpq moves on to
      // the next address or host, or retries without TLS), so read it anew
      // each round instead of keeping the first one.
      const int fd = PQsocket(conn.get());
      if (fd < 0) return std::unexpected(libpq_error(conn.get()));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(Error{"timed out connecting to the database server", {}});
      pollfd watch{fd, static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        return std::unexpected(Error{std::string("poll() failed while connecting: ") + std::strerror(errno), {}});
      }
      if (ready <= 0) continue;  // interrupted or timed out: the deadline check above decides
    }
    status = PQconnectPoll(conn.get());
  }

  if (PQsetnonblocking(conn.get(), 1) != 0) return std::unexpected(libpq_error(conn.get()));
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return conn;
}

}  // namespace tarnwick::pg
