#include "host/pg/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "host/trim.hpp"

namespace tarnwick::pg {
namespace asio = boost::asio;
using boost::asio::posix::stream_descriptor;

namespace {

constexpr std::size_t max_parameters = 65535;  // the wire protocol's limit

Error error_from_result(const PGresult* res) {
  Error error;
  if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) error.sqlstate = state;
  // 57014 is the server's statement_timeout (or a cancel request, which this
  // layer only sends when a statement ran out of time or its caller left).
  if (error.sqlstate == sqlstate::query_canceled) error.kind = ErrorKind::timeout;
  // Errors libpq makes up itself (lost connection …) carry no SQLSTATE.
  if (error.sqlstate.empty()) error.kind = ErrorKind::connection_lost;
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
  if (params.size() > max_parameters) {
    return Error{"too many statement parameters", std::string(sqlstate::program_limit_exceeded),
                 ErrorKind::bad_parameter};
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& value = params[i].value;
    if (value && value->find('\0') != std::string::npos) {
      return Error{"parameter $" + std::to_string(i + 1) + " contains a NUL byte",
                   std::string(sqlstate::character_not_in_repertoire), ErrorKind::bad_parameter};
    }
  }
  return std::nullopt;
}

// One wait on the socket (readable, or readable or writable) that also ends
// at a deadline or when the awaiting coroutine is cancelled, whichever comes
// first. Every party — the socket wait(s), the timer, the cancellation slot —
// settles the outcome under one mutex and stops the others; the coroutine
// resumes only after all of its own operations have completed, so nothing
// touches the socket object after the wait and no late timer can cancel a
// later wait. The socket and timer are only touched while the coroutine is
// suspended here, never concurrently with it.
using WaitOutcome = Connection::Wait;

template <class Handler>
class SocketWait : public std::enable_shared_from_this<SocketWait<Handler>> {
 public:
  SocketWait(Handler handler, stream_descriptor& socket, Connection::Clock::time_point deadline)
      : handler_(std::move(handler)), socket_(socket), timer_(socket.get_executor(), deadline) {}

  void start(bool writable_too) {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    std::lock_guard lock(mutex_);
    auto self = this->shared_from_this();
    pending_ = writable_too ? 3 : 2;
    socket_.async_wait(stream_descriptor::wait_read,
                       [self](boost::system::error_code ec) { self->socket_done(ec); });
    if (writable_too) {
      socket_.async_wait(stream_descriptor::wait_write,
                         [self](boost::system::error_code ec) { self->socket_done(ec); });
    }
    timer_.async_wait([self](boost::system::error_code ec) { self->timer_done(ec); });
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<SocketWait>(self)](asio::cancellation_type) {
        if (auto wait = weak.lock()) wait->cancel();
      });
    }
  }

 private:
  void socket_done(boost::system::error_code ec) {
    std::unique_lock lock(mutex_);
    settle(ec ? WaitOutcome::failed : WaitOutcome::ready);
    finish_one(lock);
  }

  void timer_done(boost::system::error_code ec) {
    std::unique_lock lock(mutex_);
    if (!ec) settle(WaitOutcome::deadline);
    finish_one(lock);
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    if (!finished_) settle(WaitOutcome::cancelled);
  }

  // With the mutex held. The first outcome counts; the others are stopped.
  void settle(WaitOutcome outcome) {
    if (outcome_) return;
    outcome_ = outcome;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    timer_.cancel();
  }

  void finish_one(std::unique_lock<std::mutex>& lock) {
    if (--pending_ > 0) return;
    finished_ = true;
    Handler handler = std::move(*handler_);
    handler_.reset();
    const WaitOutcome outcome = outcome_.value_or(WaitOutcome::failed);
    lock.unlock();
    auto executor = asio::get_associated_executor(handler, socket_.get_executor());
    asio::dispatch(executor, [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
  }

  std::mutex mutex_;
  std::optional<Handler> handler_;
  stream_descriptor& socket_;
  asio::steady_timer timer_;
  int pending_ = 0;
  std::optional<WaitOutcome> outcome_;
  bool finished_ = false;
};

// Not a coroutine: g++ 12 destroys a lambda temporary inside a co_await
// expression twice, so the initiation is built here.
asio::awaitable<WaitOutcome> wait_on_socket(stream_descriptor& socket, bool writable_too,
                                            Connection::Clock::time_point deadline) {
  auto initiate = [&socket, writable_too, deadline](auto handler) {
    using Handler = decltype(handler);
    std::make_shared<SocketWait<Handler>>(std::move(handler), socket, deadline)->start(writable_too);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitOutcome)>(std::move(initiate),
                                                                                  asio::use_awaitable);
}

// Runs `inner` with the coroutine's throw-on-cancel turned off, so that a
// cancelled caller gets an Error value (kind `cancelled`) from this layer
// rather than an exception from its next co_await inside it.
template <class T>
asio::awaitable<T> errors_on_cancel(asio::awaitable<T> inner) {
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T value = co_await std::move(inner);
  co_await asio::this_coro::throw_if_cancelled(previous);
  co_return value;
}

// What one command's results add up to: its first error, or else its last
// result.
struct CommandOutcome {
  std::optional<Error> first_error;
  Result last;

  // Takes over `raw`. An error for a status this layer does not speak (COPY
  // and other sub-protocols): the stream can then no longer be followed.
  std::optional<Error> add(PGresult* raw) {
    const ExecStatusType status = PQresultStatus(raw);
    Result result(raw);
    switch (status) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!first_error) last = std::move(result);
        return std::nullopt;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        if (!first_error) first_error = error_from_result(raw);
        return std::nullopt;
      case PGRES_PIPELINE_ABORTED:
        if (!first_error) first_error = Error{"skipped: an earlier statement of its batch failed"};
        return std::nullopt;
      default:
        return Error{std::string("unexpected result status ") + PQresStatus(status), {}, ErrorKind::usage};
    }
  }
};

}  // namespace

std::expected<std::unique_ptr<Connection>, Error> Connection::adopt(asio::any_io_executor executor, PgConnPtr conn,
                                                                   std::uint64_t id) {
  // Asio gets its own duplicate of libpq's socket, so that it never closes or
  // re-registers a descriptor libpq owns, and is never left watching a number
  // that PQfinish freed for reuse. F_DUPFD_CLOEXEC keeps the copy out of
  // child processes, as libpq does for its own descriptor.
  const int fd = ::fcntl(PQsocket(conn.get()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(Error{std::string("duplicating the socket failed: ") + std::strerror(errno), {},
                                 ErrorKind::connection_lost, id});
  }
  std::unique_ptr<Connection> connection(new Connection(std::move(executor), std::move(conn), id));
  boost::system::error_code ec;
  connection->socket_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(Error{"watching the socket failed: " + ec.message(), {}, ErrorKind::connection_lost, id});
  }
  return connection;
}

Connection::Connection(asio::any_io_executor executor, PgConnPtr conn, std::uint64_t id)
    : conn_(std::move(conn)),
      socket_(std::move(executor)),
      id_(id),
      backend_pid_(PQbackendPID(conn_.get())),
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

int Connection::detach_socket() {
  if (!socket_.is_open()) return -1;
  return socket_.release();
}

std::expected<void, Error> Connection::attach_socket(asio::any_io_executor executor, int fd) {
  socket_ = stream_descriptor(std::move(executor));
  if (fd < 0) {
    broken_ = true;
    return std::unexpected(tagged(Error::of(ErrorKind::connection_lost, "the connection's socket was lost in a move")));
  }
  boost::system::error_code ec;
  socket_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    broken_ = true;
    return std::unexpected(tagged(Error::of(ErrorKind::connection_lost, "watching the socket failed: " + ec.message())));
  }
  return {};
}

Error Connection::tagged(Error error) const {
  error.connection_id = id_;
  return error;
}

// Their types, and their values in text format as C strings (null for NULL)
// that point into the Params.
struct Connection::WireParams {
  // Statements have a few parameters; most need no allocation here.
  boost::container::small_vector<::Oid, 8> types;
  boost::container::small_vector<const char*, 8> values;

  explicit WireParams(const Params& params) {
    types.reserve(params.size());
    values.reserve(params.size());
    for (const Param& p : params) {
      types.push_back(static_cast<::Oid>(p.type));
      values.push_back(p.value ? p.value->c_str() : nullptr);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

std::optional<Error> Connection::unusable() const {
  if (broken_) return tagged(Error::of(ErrorKind::connection_lost, "connection is no longer usable"));
  if (in_flight_) {
    return tagged(Error::of(ErrorKind::connection_lost, "connection is still busy with an interrupted statement"));
  }
  return std::nullopt;
}

asio::awaitable<std::expected<Result, Error>> Connection::query(std::string_view sql, const Params& params,
                                                                Planning planning, Deadline deadline) {
  co_return co_await errors_on_cancel(run_query(sql, params, planning, deadline));
}

asio::awaitable<std::expected<Result, Error>> Connection::run_query(std::string_view sql, const Params& params,
                                                                    Planning planning, Deadline deadline) {
  if (auto error = unusable()) co_return std::unexpected(std::move(*error));
  if (auto bad = check_params(params)) co_return std::unexpected(tagged(std::move(*bad)));
  const WireParams wire(params);
  // Text format both ways; libpq copies the values into its output buffer.
  if (planning == Planning::prepared) co_return co_await run_prepared_statement(sql, wire, deadline);
  const std::string text(sql);
  const bool commits = commits_on_its_own(sql);
  const int sent = PQsendQueryParams(conn_.get(), text.c_str(), wire.count(), wire.types.data(), wire.values.data(),
                                     nullptr, nullptr, 0);
  co_return co_await finish_request(sent, deadline, commits);
}

const std::string* Connection::prepared_name(std::string_view sql, const WireParams& wire) const {
  const auto found = prepared_.find(sql);
  if (found == prepared_.end()) return nullptr;
  for (const PreparedStatement& statement : found->second) {
    if (std::ranges::equal(statement.types, wire.types)) return &statement.name;
  }
  return nullptr;
}

void Connection::forget_prepared(std::string_view sql, const WireParams& wire) {
  const auto found = prepared_.find(sql);
  if (found == prepared_.end()) return;
  const auto same_types = [&wire](const PreparedStatement& statement) {
    return std::ranges::equal(statement.types, wire.types);
  };
  std::erase_if(found->second, same_types);
}

void Connection::forget_prepared_named(std::string_view name) {
  for (auto& [text, statements] : prepared_) {
    std::erase_if(statements, [name](const PreparedStatement& statement) { return statement.name == name; });
  }
}

std::string Connection::new_statement_name() { return "tarnwick_s" + std::to_string(++next_statement_); }

void Connection::remember_prepared(std::string_view sql, const WireParams& wire, std::string name) {
  auto [entry, added] = prepared_.try_emplace(std::string(sql));
  entry->second.push_back(PreparedStatement{{wire.types.begin(), wire.types.end()}, std::move(name)});
}

asio::awaitable<std::expected<void, Error>> Connection::prepare(std::string_view sql, const WireParams& wire,
                                                                Deadline deadline) {
  std::string name = new_statement_name();
  const std::string text(sql);
  const int sent = PQsendPrepare(conn_.get(), name.c_str(), text.c_str(), wire.count(), wire.types.data());
  auto prepared = co_await finish_request(sent, deadline);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  remember_prepared(sql, wire, std::move(name));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Result, Error>> Connection::run_prepared_statement(std::string_view sql,
                                                                                 const WireParams& wire,
                                                                                 Deadline deadline) {
  for (int attempt = 0;; ++attempt) {
    const std::string* name = prepared_name(sql, wire);
    if (name == nullptr) {
      if (auto prepared = co_await prepare(sql, wire, deadline); !prepared)
        co_return std::unexpected(std::move(prepared.error()));
      name = prepared_name(sql, wire);
    }
    const bool commits = commits_on_its_own(sql);
    const int sent =
        PQsendQueryPrepared(conn_.get(), name->c_str(), wire.count(), wire.values.data(), nullptr, nullptr, 0);
    auto result = co_await finish_request(sent, deadline, commits);
    // The server forgot the statement (someone ran DEALLOCATE or DISCARD
    // ALL): prepare it again, once.
    if (!result && result.error().sqlstate == sqlstate::invalid_sql_statement_name && attempt == 0 && !broken_) {
      forget_prepared(sql, wire);
      continue;
    }
    co_return result;
  }
}

asio::awaitable<BatchResults> Connection::query_batch(std::span<const Statement> statements, Deadline deadline) {
  co_return co_await errors_on_cancel(run_batch(statements, deadline));
}

// One command of a batch as sent: a statement's preparation (which carries
// the new server-side name) or its run.
struct Connection::BatchStep {
  std::size_t statement;
  std::string prepared_as;  // empty: the run
};

// A batch from the moment it is sent until its Sync is read: its commands in
// order, and what each statement gave.
struct Connection::SentBatch {
  boost::container::small_vector<BatchStep, 4> steps;
  // The server-side name each statement ran under.
  boost::container::small_vector<std::string, 4> names;
  BatchResults results;
  boost::container::small_vector<bool, 4> failed;

  explicit SentBatch(std::size_t statements) : names(statements), results(statements), failed(statements, false) {}
};

namespace {
bool forgotten_by_server(const BatchResults& results) {
  return std::ranges::any_of(results, [](const auto& result) {
    return !result && result.error().sqlstate == sqlstate::invalid_sql_statement_name;
  });
}
}  // namespace

asio::awaitable<BatchResults> Connection::run_batch(std::span<const Statement> statements, Deadline deadline) {
  const auto all_failed = [&statements](const Error& error) {
    return BatchResults(statements.size(), std::unexpected(error));
  };
  if (auto error = unusable()) co_return all_failed(*error);
  for (int attempt = 0;; ++attempt) {
    SentBatch batch(statements.size());
    if (auto sent = send_batch(statements, batch); !sent) co_return all_failed(sent.error());
    batch_size_ = batch.steps.size();
    if (auto flushed = co_await flush(deadline); !flushed) co_return all_failed(flushed.error());
    if (auto read = co_await read_batch(batch, deadline); !read) co_return all_failed(read.error());
    if (PQexitPipelineMode(conn_.get()) == 0) {
      co_return all_failed(fail(Error::of(ErrorKind::usage, "a batch did not end where expected")));
    }
    in_pipeline_ = false;
    in_flight_ = false;
    // Statements the server forgot (DEALLOCATE, DISCARD ALL), which
    // read_batch forgot too: the batch runs again, once, prepared anew.
    if (forgotten_by_server(batch.results) && attempt == 0) continue;
    co_return std::move(batch.results);
  }
}

std::expected<void, Error> Connection::send_batch(std::span<const Statement> statements, SentBatch& batch) {
  boost::container::small_vector<WireParams, 4> wires;
  for (const Statement& statement : statements) {
    if (auto bad = check_params(*statement.params)) return std::unexpected(tagged(std::move(*bad)));
    wires.emplace_back(*statement.params);
  }
  if (!in_pipeline_) {
    if (PQenterPipelineMode(conn_.get()) == 0) return std::unexpected(fail(libpq_error(conn_.get())));
    in_pipeline_ = true;
  }
  in_flight_ = true;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (const std::string* name = prepared_name(statements[i].sql, wires[i])) {
      batch.names[i] = *name;
    } else {
      // Prepared in the same round trip, just before it runs. Batches sent
      // after this one run it without preparing it again: the server takes
      // commands in order. A preparation that fails is that statement's
      // error, and is forgotten when it is read.
      batch.names[i] = new_statement_name();
      const std::string text(statements[i].sql);
      if (PQsendPrepare(conn_.get(), batch.names[i].c_str(), text.c_str(), wires[i].count(),
                        wires[i].types.data()) == 0) {
        return std::unexpected(fail(libpq_error(conn_.get())));
      }
      remember_prepared(statements[i].sql, wires[i], batch.names[i]);
      batch.steps.push_back(BatchStep{i, batch.names[i]});
    }
    if (PQsendQueryPrepared(conn_.get(), batch.names[i].c_str(), wires[i].count(), wires[i].values.data(), nullptr,
                            nullptr, 0) == 0) {
      return std::unexpected(fail(libpq_error(conn_.get())));
    }
    batch.steps.push_back(BatchStep{i, {}});
  }
  // Sends what libpq has buffered, as far as the socket takes it; the caller
  // flushes the rest before it awaits the results.
  if (PQpipelineSync(conn_.get()) == 0) return std::unexpected(fail(libpq_error(conn_.get())));
  return {};
}

asio::awaitable<std::expected<void, Error>> Connection::read_batch(SentBatch& batch, Deadline deadline) {
  for (const BatchStep& step : batch.steps) {
    auto outcome = co_await next_command(deadline);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    const std::size_t statement = step.statement;
    if (!*outcome) {
      if (!step.prepared_as.empty()) forget_prepared_named(step.prepared_as);
      // The first error of a statement is its result: a run skipped after
      // its failed preparation keeps the preparation's error.
      if (!batch.failed[statement]) {
        batch.results[statement] = std::unexpected(std::move(outcome->error()));
        batch.failed[statement] = true;
      }
    } else if (step.prepared_as.empty() && !batch.failed[statement]) {
      batch.results[statement] = std::move(**outcome);
    }
  }
  // The server forgot a statement: DEALLOCATE ALL and DISCARD ALL forget
  // them all, including those that were skipped after it, so every
  // statement of the batch is prepared anew next time.
  if (forgotten_by_server(batch.results)) {
    for (const std::string& name : batch.names) forget_prepared_named(name);
  }
  auto sync = co_await next_result(deadline);
  if (!sync) co_return std::unexpected(std::move(sync.error()));
  const Result sync_result(*sync);
  if (*sync == nullptr || PQresultStatus(*sync) != PGRES_PIPELINE_SYNC) {
    co_return std::unexpected(fail(Error::of(ErrorKind::usage, "a batch did not end where expected")));
  }
  co_return std::expected<void, Error>{};
}

// A batch in shared use, queued for serve_queue() until its Sync is read.
struct Connection::QueuedBatch : SentBatch {
  QueuedBatch(std::size_t statements, Deadline deadline_, asio::any_io_executor executor_)
      : SentBatch(statements), deadline(deadline_), executor(std::move(executor_)) {}

  Deadline deadline;
  asio::any_io_executor executor;  // for callers without an executor of their own
  // Resumes whoever awaits the results: empty once answered, or once the
  // caller left.
  std::move_only_function<void(BatchResults)> caller;

  void answer(BatchResults answer) {
    if (!caller) return;
    auto resume = std::move(caller);
    caller = nullptr;
    resume(std::move(answer));
  }

  void fail_all(const Error& error) { answer(BatchResults(names.size(), std::unexpected(error))); }
};

namespace {
// Not a coroutine: g++ 12 destroys a lambda temporary inside a co_await
// expression twice, so awaiting a queued batch is built here. `cancelled`
// makes the error of a caller that leaves.
// `left` runs after a caller whose batch was still queued has gone.
template <class Batch, class MakeError, class Left>
asio::awaitable<BatchResults> await_answer(std::shared_ptr<Batch> batch, MakeError cancelled, Left left) {
  auto initiate = [batch = std::move(batch), cancelled, left](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Batch>(batch), cancelled, left](asio::cancellation_type) {
        auto leaving = weak.lock();
        if (!leaving || !leaving->caller) return;  // answered already
        leaving->fail_all(cancelled());
        left();
      });
    }
    // Posted, not run at once: the caller resumes after the reader has
    // moved on.
    auto executor = asio::get_associated_executor(handler, batch->executor);
    batch->caller = [handler = std::move(handler), executor](BatchResults results) mutable {
      asio::post(executor, [handler = std::move(handler), results = std::move(results)]() mutable {
        std::move(handler)(std::move(results));
      });
    };
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(BatchResults)>(std::move(initiate),
                                                                                  asio::use_awaitable);
}

asio::awaitable<BatchResults> answered_at_once(BatchResults results) { co_return results; }
}  // namespace

asio::awaitable<BatchResults> Connection::queue_batch(std::span<const Statement> statements, Deadline deadline) {
  auto queued = append_batch(statements, deadline);
  if (!queued) return answered_at_once(BatchResults(statements.size(), std::unexpected(queued.error())));
  const auto cancelled = [id = id_] {
    Error error = Error::of(ErrorKind::cancelled, "the statement was cancelled by its caller");
    error.connection_id = id;
    return error;
  };
  // An unanswered batch is still queued, so the connection is alive.
  return await_answer(std::move(*queued), cancelled, [conn = this] { conn->stop_reading_if_unwanted(); });
}

void Connection::stop_reading_if_unwanted() {
  if (std::ranges::any_of(queue_, [](const auto& batch) { return static_cast<bool>(batch->caller); })) return;
  // The reader's socket wait ends as failed, which breaks the connection
  // (its stream cannot be followed past the unread answers) and ends
  // serve_queue(). Same thread as the reader, which is suspended.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

std::expected<std::shared_ptr<Connection::QueuedBatch>, Error> Connection::append_batch(
    std::span<const Statement> statements, Deadline deadline) {
  if (broken_) return std::unexpected(tagged(Error::of(ErrorKind::connection_lost, "connection is no longer usable")));
  auto batch = std::make_shared<QueuedBatch>(statements.size(), deadline, socket_.get_executor());
  if (auto sent = send_batch(statements, *batch); !sent) {
    // A batch half sent leaves the stream unreadable for the ones queued.
    return std::unexpected(broken_ ? break_queue(std::move(sent.error())) : std::move(sent.error()));
  }
  queue_.push_back(batch);
  return batch;
}

asio::awaitable<void> Connection::serve_queue() {
  while (!queue_.empty() && !broken_) {
    const std::shared_ptr<QueuedBatch> batch = queue_.front();
    // What the socket did not take when the batch was sent goes out first.
    auto read = co_await flush(batch->deadline);
    if (read) read = co_await read_batch(*batch, batch->deadline);
    if (!read) {
      (void)break_queue(std::move(read.error()));
      break;
    }
    queue_.pop_front();
    batch->answer(std::move(batch->results));
  }
  if (broken_) {
    queue_.clear();
    co_return;
  }
  if (PQexitPipelineMode(conn_.get()) == 0) {
    (void)break_queue(Error::of(ErrorKind::usage, "a shared connection did not end its pipeline"));
    queue_.clear();
    co_return;
  }
  in_pipeline_ = false;
  in_flight_ = false;
}

Error Connection::break_queue(Error error) {
  error = fail(std::move(error));
  for (const auto& batch : queue_) batch->fail_all(error);
  return error;
}

asio::awaitable<std::expected<PGresult*, Error>> Connection::next_result(Deadline deadline) {
  while (PQisBusy(conn_.get())) {
    if (const Wait waited = co_await wait(false, deadline); waited != Wait::ready)
      co_return std::unexpected(interrupted(waited));
    if (!consume_input()) co_return std::unexpected(fail(libpq_error(conn_.get())));
  }
  co_return PQgetResult(conn_.get());
}

asio::awaitable<std::expected<std::expected<Result, Error>, Error>> Connection::next_command(Deadline deadline) {
  CommandOutcome outcome;
  // A command's results end with a null.
  for (;;) {
    auto raw = co_await next_result(deadline);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    if (*raw == nullptr) break;
    if (auto unfollowable = outcome.add(*raw)) co_return std::unexpected(fail(std::move(*unfollowable)));
  }
  // A lost connection ends a command's results early, with an error of
  // libpq's own; nothing more will come.
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    co_return std::unexpected(fail(outcome.first_error.value_or(libpq_error(conn_.get()))));
  }
  if (outcome.first_error) {
    co_return std::expected<Result, Error>(std::unexpected(tagged(std::move(*outcome.first_error))));
  }
  co_return std::expected<Result, Error>(std::move(outcome.last));
}

asio::awaitable<bool> Connection::skip_to_sync(Deadline deadline) {
  // At most one null per statement comes before the Sync; more would mean
  // the stream cannot be followed.
  for (std::size_t nulls = 0; nulls <= batch_size_;) {
    auto raw = co_await next_result(deadline);
    if (!raw) co_return false;
    if (*raw == nullptr) {
      if (PQstatus(conn_.get()) == CONNECTION_BAD) break;
      ++nulls;
      continue;
    }
    const Result result(*raw);
    if (PQresultStatus(*raw) == PGRES_PIPELINE_SYNC) {
      if (PQexitPipelineMode(conn_.get()) == 0) break;
      in_pipeline_ = false;
      in_flight_ = false;
      co_return true;
    }
  }
  (void)fail(Error::of(ErrorKind::connection_lost, "an interrupted batch could not be followed"));
  co_return false;
}

asio::awaitable<std::expected<Result, Error>> Connection::execute(std::string_view sql, Deadline deadline) {
  if (auto error = unusable()) co_return std::unexpected(std::move(*error));
  const std::string text(sql);
  const bool commits = commits_on_its_own(sql);
  co_return co_await errors_on_cancel(finish_request(PQsendQuery(conn_.get(), text.c_str()), deadline, commits));
}

asio::awaitable<bool> Connection::ping(Clock::time_point deadline) {
  if (broken_ || in_flight_) co_return false;
  auto result = co_await errors_on_cancel(finish_request(PQsendQuery(conn_.get(), ""), deadline));
  // An interrupted ping leaves its request in flight: not reusable as it is.
  co_return result.has_value() && !broken_;
}

asio::awaitable<bool> Connection::drain(Clock::time_point deadline) {
  if (broken_) co_return false;
  if (!in_flight_) co_return true;
  // The request may have been interrupted half sent: finish sending it.
  if (auto flushed = co_await flush(deadline); !flushed) co_return false;
  // Its results, and the error a cancel request produces, are of no use.
  if (in_pipeline_) co_return co_await skip_to_sync(deadline) && !broken_;
  (void)co_await collect_results(deadline);
  co_return !broken_ && !in_flight_;
}

std::shared_ptr<PGcancel> Connection::cancel_handle() const {
  PGcancel* cancel = PQgetCancel(conn_.get());
  if (cancel == nullptr) return nullptr;
  return std::shared_ptr<PGcancel>(cancel, PQfreeCancel);
}

asio::awaitable<std::expected<Result, Error>> Connection::finish_request(int send_status, Deadline deadline,
                                                                         bool commits) {
  in_flight_ = true;
  // A PQsend* that returned 0 failed: nothing was queued and there is
  // nothing to retry or to wait for.
  if (send_status == 0) co_return std::unexpected(fail(libpq_error(conn_.get())));
  if (auto flushed = co_await flush(deadline); !flushed) {
    // A write that broke the connection left the request incomplete at the
    // server, which runs nothing of it (a simple query needs its whole
    // message, an autocommit statement its Sync). An interrupted flush is
    // finished by the pool's drain, and the statement may then run.
    if (commits && !broken_) mark_in_doubt(flushed.error());
    co_return std::unexpected(std::move(flushed.error()));
  }
  auto result = co_await collect_results(deadline);
  // The request reached the server; without its answer (a broken stream,
  // even one ending in a FATAL error such as a server shutdown, or an
  // interrupted wait) nobody knows whether it committed. An error on a
  // connection that stayed sound is the server's verdict.
  if (!result && commits && (broken_ || in_flight_)) mark_in_doubt(result.error());
  co_return result;
}

void Connection::mark_in_doubt(Error& error) const {
  error.in_doubt = true;
  error.backend_pid = backend_pid_;
}

bool Connection::commits_on_its_own(std::string_view sql) const {
  return PQtransactionStatus(conn_.get()) == PQTRANS_IDLE || sql == "COMMIT";
}

asio::awaitable<std::expected<void, Error>> Connection::flush(Deadline deadline) {
  for (;;) {
    const int status = PQflush(conn_.get());
    if (status == 0) co_return std::expected<void, Error>{};
    if (status < 0) co_return std::unexpected(fail(libpq_error(conn_.get())));
    // 1: the socket's send buffer is full. The server may be stalled writing
    // to us at the same time, so wait for either direction and absorb what
    // it sent before flushing again; waiting for writability alone can
    // deadlock both sides.
    if (const Wait waited = co_await wait(true, deadline); waited != Wait::ready)
      co_return std::unexpected(interrupted(waited));
    if (!consume_input()) co_return std::unexpected(fail(libpq_error(conn_.get())));
  }
}

asio::awaitable<std::expected<Result, Error>> Connection::collect_results(Deadline deadline) {
  CommandOutcome outcome;
  std::optional<Error>& first_error = outcome.first_error;
  // Results are read with PQconsumeInput and PQgetResult until it returns
  // null; PQgetResult is only called when PQisBusy says it will not block.
  for (;;) {
    while (PQisBusy(conn_.get())) {
      if (const Wait waited = co_await wait(false, deadline); waited != Wait::ready) {
        if (waited == Wait::failed && first_error) co_return std::unexpected(fail(std::move(*first_error)));
        co_return std::unexpected(interrupted(waited));
      }
      if (!consume_input()) co_return std::unexpected(fail(first_error.value_or(libpq_error(conn_.get()))));
    }
    PGresult* raw = PQgetResult(conn_.get());
    if (raw == nullptr) break;
    if (auto unfollowable = outcome.add(raw)) co_return std::unexpected(fail(std::move(*unfollowable)));
  }
  in_flight_ = false;
  // A fatal error (the server shutting down) can end a statement cleanly
  // while taking the connection with it.
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    broken_ = true;
    if (first_error) first_error->kind = ErrorKind::connection_lost;
  }
  if (first_error) co_return std::unexpected(tagged(std::move(*first_error)));
  co_return std::move(outcome.last);
}

asio::awaitable<Connection::Wait> Connection::wait(bool writable_too, Deadline deadline) {
  // A cancellation that arrived between two waits found no operation to
  // stop; it still counts.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Wait::cancelled;
  const auto until = deadline.value_or(Clock::time_point::max());
  if (Clock::now() >= until) co_return Wait::deadline;
  co_return co_await wait_on_socket(socket_, writable_too, until);
}

Error Connection::interrupted(Wait outcome) {
  switch (outcome) {
    case Wait::deadline:
      return tagged(Error::of(ErrorKind::timeout, "timed out waiting for the database server"));
    case Wait::cancelled:
      return tagged(Error::of(ErrorKind::cancelled, "the statement was cancelled by its caller"));
    case Wait::ready:
    case Wait::failed:
      break;
  }
  return fail(Error::of(ErrorKind::connection_lost, "waiting on the database socket failed"));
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
  if (error.kind == ErrorKind::sql && error.sqlstate.empty()) error.kind = ErrorKind::connection_lost;
  return tagged(std::move(error));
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
  if (broken_ || PQstatus(conn_.get()) != CONNECTION_OK) return ReturnState::unusable;
  if (in_flight_) return ReturnState::abandoned;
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
