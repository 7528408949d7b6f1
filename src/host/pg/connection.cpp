#include "host/pg/connection.hpp"

#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/trim.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;
using boost::asio::posix::stream_descriptor;

namespace {

constexpr auto await_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_parameters = 65535;  // the wire protocol's limit

Error error_from_result(const PGresult* res) {
  Error error;
  if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) error.sqlstate = state;
  // Only the primary message: DETAIL lines quote row values (the key of a
  // duplicate, which may be a token) and the message ends up in log lines.
  if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) {
    error.message = primary;
  } else {
    // Errors libpq makes up itself (lost connection …) carry no fields.
    error.message = trim::trailing(PQresultErrorMessage(res), "\n ");
  }
  if (error.message.empty()) error.message = "unknown database error";
  return error;
}

// PostgreSQL text cannot hold a NUL byte, and libpq sends text parameters as
// C strings: an embedded NUL would silently cut the value short.
std::optional<Error> check_params(const Params& params) {
  if (params.size() > max_parameters) return Error{"too many statement parameters", "54000"};
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& value = params[i].value;
    if (value && value->find('\0') != std::string::npos)
      return Error{"parameter $" + std::to_string(i + 1) + " contains a NUL byte", "22021"};
  }
  return std::nullopt;
}

// Statements are prepared per text and parameter types: the same text bound
// with other types needs its own server-side statement.
std::string statement_key(std::string_view sql, const Params& params) {
  std::string key(sql);
  key.push_back('\0');
  for (const Param& p : params) {
    key += std::to_string(static_cast<unsigned>(p.type));
    key.push_back(',');
  }
  return key;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, Error> Connection::adopt(asio::any_io_executor executor, PgConnPtr conn) {
  // Asio gets its own duplicate of libpq's socket, so that it never closes or
  // re-registers a descriptor libpq owns, and is never left watching a number
  // that PQfinish freed for reuse. F_DUPFD_CLOEXEC keeps the copy out of
  // child processes, as libpq does for its own descriptor.
  const int fd = ::fcntl(PQsocket(conn.get()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error{std::string("duplicating the socket failed: ") + std::strerror(errno), {}});
  std::unique_ptr<Connection> connection(new Connection(std::move(executor), std::move(conn)));
  boost::system::error_code ec;
  connection->socket_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(Error{"watching the socket failed: " + ec.message(), {}});
  }
  return connection;
}

Connection::Connection(asio::any_io_executor executor, PgConnPtr conn)
    : conn_(std::move(conn)),
      socket_(std::move(executor)),
      created_at_(Clock::now()),
      idle_since_(created_at_) {}

Connection::~Connection() {
  // Asio's duplicate leaves the reactor and is closed by us before PQfinish
  // runs. release() deregisters it without going through Asio's close, which
  // may change the blocking flag of the file description shared with libpq's
  // descriptor; and no wait is left registered on a socket being torn down.
  if (socket_.is_open()) {
    const int fd = socket_.release();
    if (fd >= 0) ::close(fd);
  }
  conn_.reset();
}

asio::awaitable<std::expected<Result, Error>> Connection::query(std::string_view sql, const Params& params) {
  if (broken_) co_return std::unexpected(Error{"connection is no longer usable", {}});
  if (auto bad = check_params(params)) co_return std::unexpected(std::move(*bad));
  const std::string text(sql);
  const std::string key = statement_key(sql, params);
  for (int attempt = 0;; ++attempt) {
    auto found = prepared_.find(key);
    if (found == prepared_.end()) {
      std::string name = "tarnwick_s" + std::to_string(++next_statement_);
      auto prepared = co_await prepare(name, text, params);
      if (!prepared) co_return std::unexpected(std::move(prepared.error()));
      found = prepared_.emplace(key, std::move(name)).first;
    }
    const std::string name = found->second;
    auto result = co_await run_prepared(name, params);
    // The server forgot the statement (someone ran DEALLOCATE or DISCARD
    // ALL): prepare it again, once.
    if (!result && result.error().sqlstate == "26000" && attempt == 0 && !broken_) {
      prepared_.erase(key);
      continue;
    }
    co_return result;
  }
}

asio::awaitable<std::expected<Result, Error>> Connection::query_planned_per_run(std::string_view sql,
                                                                                const Params& params) {
  if (broken_) co_return std::unexpected(Error{"connection is no longer usable", {}});
  if (auto bad = check_params(params)) co_return std::unexpected(std::move(*bad));
  const std::string text(sql);
  std::vector<::Oid> types;
  std::vector<const char*> values;
  types.reserve(params.size());
  values.reserve(params.size());
  for (const Param& p : params) {
    types.push_back(static_cast<::Oid>(p.type));
    values.push_back(p.value ? p.value->c_str() : nullptr);
  }
  const int sent = PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), types.data(),
                                     values.data(), nullptr, nullptr, 0);
  co_return co_await finish_request(sent);
}

asio::awaitable<std::expected<Result, Error>> Connection::execute(std::string_view sql) {
  if (broken_) co_return std::unexpected(Error{"connection is no longer usable", {}});
  const std::string text(sql);
  co_return co_await finish_request(PQsendQuery(conn_.get(), text.c_str()));
}

asio::awaitable<bool> Connection::ping(Clock::time_point deadline) {
  if (broken_) co_return false;
  auto result = co_await finish_request(PQsendQuery(conn_.get(), ""), deadline);
  co_return result.has_value() && !broken_;
}

asio::awaitable<std::expected<Result, Error>> Connection::prepare(const std::string& name, const std::string& sql,
                                                                  const Params& params) {
  std::vector<::Oid> types;
  types.reserve(params.size());
  for (const Param& p : params) types.push_back(static_cast<::Oid>(p.type));
  const int sent =
      PQsendPrepare(conn_.get(), name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data());
  co_return co_await finish_request(sent);
}

asio::awaitable<std::expected<Result, Error>> Connection::run_prepared(const std::string& name,
                                                                       const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.value ? p.value->c_str() : nullptr);
  // Text format both ways; libpq copies the values into its output buffer.
  const int sent = PQsendQueryPrepared(conn_.get(), name.c_str(), static_cast<int>(values.size()), values.data(),
                                       nullptr, nullptr, 0);
  co_return co_await finish_request(sent);
}

asio::awaitable<std::expected<Result, Error>> Connection::finish_request(int send_status,
                                                                         std::optional<Clock::time_point> deadline) {
  in_flight_ = true;
  // A PQsend* that returned 0 failed: nothing was queued and there is
  // nothing to retry or to wait for.
  if (send_status == 0) co_return std::unexpected(fail(libpq_error(conn_.get())));
  if (auto flushed = co_await flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return co_await collect_results(deadline);
}

asio::awaitable<std::expected<void, Error>> Connection::flush() {
  for (;;) {
    const int status = PQflush(conn_.get());
    if (status == 0) co_return std::expected<void, Error>{};
    if (status < 0) co_return std::unexpected(fail(libpq_error(conn_.get())));
    // 1: the socket's send buffer is full. The server may be stalled writing
    // to us at the same time, so wait for either direction and absorb what
    // it sent before flushing again; waiting for writability alone can
    // deadlock both sides.
    if (!co_await wait_readable_or_writable())
      co_return std::unexpected(fail(Error{"waiting on the database socket failed", {}}));
    if (!consume_input()) co_return std::unexpected(fail(libpq_error(conn_.get())));
  }
}

asio::awaitable<std::expected<Result, Error>> Connection::collect_results(std::optional<Clock::time_point> deadline) {
  std::optional<Error> first_error;
  Result last;
  // Results are read with PQconsumeInput and PQgetResult until it returns
  // null; PQgetResult is only called when PQisBusy says it will not block.
  for (;;) {
    while (PQisBusy(conn_.get())) {
      if (!co_await wait_readable(deadline)) {
        co_return std::unexpected(
            fail(first_error.value_or(Error{"timed out or failed waiting for the database server", {}})));
      }
      if (!consume_input()) co_return std::unexpected(fail(first_error.value_or(libpq_error(conn_.get()))));
    }
    PGresult* raw = PQgetResult(conn_.get());
    if (raw == nullptr) break;
    const ExecStatusType status = PQresultStatus(raw);
    Result result(raw);
    switch (status) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!first_error) last = std::move(result);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        if (!first_error) first_error = error_from_result(raw);
        break;
      default:
        // COPY and other sub-protocols: this layer does not speak them, so
        // the stream can no longer be followed.
        co_return std::unexpected(fail(Error{std::string("unexpected result status ") + PQresStatus(status), {}}));
    }
  }
  in_flight_ = false;
  // A fatal error (the server shutting down) can end a statement cleanly
  // while taking the connection with it.
  if (PQstatus(conn_.get()) == CONNECTION_BAD) broken_ = true;
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return last;
}

asio::awaitable<bool> Connection::wait_readable(std::optional<Clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) {
    auto [ec] = co_await socket_.async_wait(stream_descriptor::wait_read, await_tuple);
    co_return !ec;
  }
  asio::steady_timer timer(socket_.get_executor(), *deadline);
  auto outcome = co_await (socket_.async_wait(stream_descriptor::wait_read, await_tuple) ||
                           timer.async_wait(await_tuple));
  if (outcome.index() != 0) co_return false;  // the deadline passed first
  co_return !std::get<0>(std::get<0>(outcome));
}

asio::awaitable<bool> Connection::wait_readable_or_writable() {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (socket_.async_wait(stream_descriptor::wait_read, await_tuple) ||
                           socket_.async_wait(stream_descriptor::wait_write, await_tuple));
  co_return std::visit([](const auto& waited) { return !std::get<0>(waited); }, outcome);
}

bool Connection::consume_input() {
  if (PQconsumeInput(conn_.get()) == 0) return false;
  // Under TLS one PQconsumeInput reads at most one TLS record and can leave
  // the rest of it decrypted inside OpenSSL, where the socket no longer shows
  // it as readable: waiting on the socket could then hang for good. A second
  // call drains that remainder (at most 8 kB, and libpq always makes that
  // much room before reading).
  if (PQsslInUse(conn_.get()) && PQconsumeInput(conn_.get()) == 0) return false;
  return true;
}

Error Connection::fail(Error error) {
  broken_ = true;
  return error;
}

bool Connection::idle_and_quiet() const {
  if (broken_ || in_flight_ || PQstatus(conn_.get()) != CONNECTION_OK ||
      PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
    return false;
  }
  pollfd watch{PQsocket(conn_.get()), POLLIN, 0};
  int ready;
  do ready = ::poll(&watch, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready == 0;
}

Connection::ReturnState Connection::state_on_return() const {
  if (broken_ || in_flight_ || PQstatus(conn_.get()) != CONNECTION_OK) return ReturnState::unusable;
  switch (PQtransactionStatus(conn_.get())) {
    case PQTRANS_IDLE:
      return ReturnState::reusable;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      return ReturnState::in_transaction;
    default:
      return ReturnState::unusable;
  }
}

}  // namespace tarnwick::pg
