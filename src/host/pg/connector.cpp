#include "host/pg/connector.hpp"

#include <algorithm>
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
  Conninfo all;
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
    all.keywords.emplace_back(option->keyword);
    all.values.emplace_back(option->val);
  }
  target.secrets = url_secrets(url, user, password);
  PQconninfoFree(parsed);
  // A later -c wins over one the URL may carry.
  if (!options.empty()) options += ' ';
  options += "-c statement_timeout=" + std::to_string(statement_timeout.count());
  all.keywords.emplace_back("options");
  all.values.push_back(std::move(options));

  if (const auto timeout = url_connect_timeout(all)) target.host_timeout = *timeout;
  if (const std::string* attrs = all.find("target_session_attrs")) {
    target.prefer_standby = *attrs == "prefer-standby";
    target.wants_primary = *attrs == "read-write" || *attrs == "primary";
  }
  auto hosts = split_hosts(all);
  if (!hosts) return std::unexpected(Error::of(ErrorKind::usage, safe_connect_error(hosts.error(), target.secrets)));
  target.hosts = std::move(*hosts);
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

Error timed_out() { return Error::of(ErrorKind::timeout, "timed out connecting to the database server"); }

// One host, as libpq connects to it: target_session_attrs, when given, is
// checked by libpq itself (a standby fails a read-write connection).
std::expected<PgConnPtr, Error> establish_one(const Conninfo& conninfo, const ConnectTarget& target,
                                              std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (std::size_t i = 0; i < conninfo.keywords.size(); ++i) {
    keywords.push_back(conninfo.keywords[i].c_str());
    values.push_back(conninfo.values[i].c_str());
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
      // the next address, or retries without TLS), so read it anew each
      // round instead of keeping the first one.
      const int fd = PQsocket(conn.get());
      if (fd < 0) return std::unexpected(connect_error(conn.get(), target));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(timed_out());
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

// The same host with target_session_attrs set to `attrs`.
Conninfo with_session_attrs(const Conninfo& conninfo, const char* attrs) {
  Conninfo changed = conninfo;
  for (std::size_t i = 0; i < changed.keywords.size(); ++i) {
    if (changed.keywords[i] == "target_session_attrs") changed.values[i] = attrs;
  }
  return changed;
}

}  // namespace

std::expected<Established, Error> establish_blocking(const ConnectTarget& target, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const std::size_t count = target.hosts.size();
  if (count == 0) return std::unexpected(Error::of(ErrorKind::usage, "the connection URL names no host"));
  if (count == 1) {
    const auto limit = std::min(timeout, target.host_timeout.value_or(timeout));
    auto conn = establish_one(target.hosts.front().conninfo, target, Clock::now() + limit);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return Established{std::move(*conn), 0};
  }

  const auto limit = std::min(timeout, target.host_timeout.value_or(default_host_timeout));
  const std::size_t first = target.first_host->load() % count;
  const auto try_host = [&](std::size_t index, const char* attrs) {
    const HostConninfo& host = target.hosts[index];
    return attrs ? establish_one(with_session_attrs(host.conninfo, attrs), target, Clock::now() + limit)
                 : establish_one(host.conninfo, target, Clock::now() + limit);
  };
  const auto reached = [&](std::size_t index, PgConnPtr conn) {
    target.first_host->store(index);
    return Established{std::move(conn), index};
  };
  std::string failures;
  bool all_timed_out = true;
  std::vector<std::size_t> refused;
  std::size_t refused_before_a_wait = 0;  // of `refused`, before the last host that timed out
  for (const char* pass : {"standby", "any"}) {
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t index = (first + step) % count;
      auto conn = try_host(index, target.prefer_standby ? pass : nullptr);
      if (conn) return reached(index, std::move(*conn));
      if (conn.error().kind != ErrorKind::timeout) {
        all_timed_out = false;
        if (!target.prefer_standby) refused.push_back(index);
      } else {
        if (step == 0 && index == first) {
          // A host that hangs goes to the back of the line for the next
          // attempts, which then reach a new primary without waiting it out.
          std::size_t expected = first;
          target.first_host->compare_exchange_strong(expected, (first + 1) % count);
        }
        refused_before_a_wait = refused.size();
      }
      if (!failures.empty()) failures += "; ";
      failures += "host \"" + target.hosts[index].label + "\": " + conn.error().message;
    }
    if (!target.prefer_standby) break;
  }
  // A host that refused (a standby, for read-write) before we waited out
  // one that hangs is asked once more: it may have been promoted meanwhile,
  // which is what a failover looks like from here. Refusals are quick.
  for (std::size_t i = 0; i < refused_before_a_wait; ++i) {
    if (auto conn = try_host(refused[i], nullptr)) return reached(refused[i], std::move(*conn));
  }
  return std::unexpected(Error::of(all_timed_out ? ErrorKind::timeout : ErrorKind::connection_lost,
                                   safe_connect_error(failures, target.secrets)));
}

}  // namespace tarnwick::pg
