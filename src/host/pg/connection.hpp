#pragma once
// One established libpq connection in non-blocking mode whose socket Asio
// watches. A connection is used by one coroutine at a time (the pool lends it
// out whole), or shared by the quick reads of its thread (queue_batch);
// between uses the pool keeps it. Statements are prepared once per
// connection, keyed by their text and parameter types, and reused.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "host/pg/libpq_handle.hpp"
#include "host/pg/pool.hpp"
#include "host/pg/result.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  // Wraps a connection that PQconnectPoll finished; its I/O runs on
  // `executor`. `id` names it in error texts.
  static std::expected<std::unique_ptr<Connection>, Error> adopt(boost::asio::any_io_executor executor,
                                                                 PgConnPtr conn, std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement, given up (kind `timeout`) at `deadline`, or when the
  // awaiting coroutine is cancelled (kind `cancelled`). An interrupted
  // statement leaves the connection `abandoned` (see ReturnState).
  // Prepared: prepared on first use (with the parameters' explicit types),
  // then only executed; a prepared statement that vanished (DEALLOCATE,
  // DISCARD ALL) is prepared again, once. Per run: the unnamed statement,
  // planned anew for the values of every run, for catch-all searches whose
  // "$n IS NULL OR …" conditions a reusable plan cannot turn into index scans.
  boost::asio::awaitable<std::expected<Result, Error>> query(std::string_view sql, const Params& params,
                                                             Planning planning, Deadline deadline);
  // Prepared statements sent at once and answered in one round trip
  // (libpq's pipeline mode, one Sync for all: the server runs them in one
  // transaction). Each gets its own result; the ones after a failed one fail
  // as skipped. A deadline, a cancel or a broken connection fails them all,
  // and an interrupted batch leaves the connection `abandoned` like a single
  // statement.
  boost::asio::awaitable<BatchResults> query_batch(std::span<const Statement> statements, Deadline deadline);
  // Shared use, for quick reads: the batches of several coroutines, all on
  // this connection's thread, are sent as they come, each with a Sync of its
  // own, and answered in order by serve_queue(). The batch is sent before
  // this returns; the awaitable gives its results. A caller that is
  // cancelled gets kind `cancelled` at once and its results are dropped when
  // they arrive. A statement the server forgot (DEALLOCATE) fails with its
  // SQLSTATE and is prepared anew by the next batch that needs it. The
  // reader waits for a batch until that batch's deadline; when it passes,
  // every batch still queued fails and the connection is broken (its stream
  // can no longer be followed). Until the queue has run empty the
  // connection serves nothing else.
  boost::asio::awaitable<BatchResults> queue_batch(std::span<const Statement> statements, Deadline deadline);
  // Reads the queued batches' results and answers their callers until the
  // queue is empty; the connection is then idle again, or broken, in which
  // case every batch still queued has failed.
  boost::asio::awaitable<void> serve_queue();
  // When no caller awaits any queued batch any more (all were cancelled:
  // their clients went away, typically because the server stopped
  // answering), the reader stops waiting for answers nobody wants and the
  // connection breaks, rather than holding on until the batches' deadline.
  void stop_reading_if_unwanted();
  std::size_t queued() const { return queue_.size(); }
  bool broken() const { return broken_; }
  // Simple-protocol statement, not prepared (BEGIN, COMMIT, ROLLBACK, SET …).
  boost::asio::awaitable<std::expected<Result, Error>> execute(std::string_view sql, Deadline deadline);
  // One round trip with an empty statement, given up at `deadline`.
  boost::asio::awaitable<bool> ping(Clock::time_point deadline);
  // After an interrupted statement: reads what is left of its results (the
  // server's answer to a cancel request, normally) until `deadline`. True
  // when the connection is idle again and sound.
  boost::asio::awaitable<bool> drain(Clock::time_point deadline);
  // What a cancel request for this connection needs (PQcancel blocks, so
  // the pool sends it from its set-up threads); null when libpq cannot.
  std::shared_ptr<PGcancel> cancel_handle() const;

  // Cheap check of an idle connection, without a round trip: libpq reports
  // it open and its socket is silent. An idle connection is never spoken to
  // by the server (we do not LISTEN), so anything readable — end of file, or
  // the termination notice a restarting server sends — means it is finished.
  bool idle_and_quiet() const;

  enum class ReturnState {
    reusable,        // idle, outside any transaction
    in_transaction,  // sound, but left inside a (possibly failed) transaction
    abandoned,       // a statement was interrupted and its results are still due
    unusable,        // broken, or closed by the server
  };
  ReturnState state_on_return() const;

  std::uint64_t id() const { return id_; }
  // The pool shard (request thread) it belongs to and goes back to.
  std::size_t shard() const { return shard_; }
  void set_shard(std::size_t shard) { shard_ = shard; }
  // Which host of a multi-host URL it reached (ConnectTarget::hosts).
  std::size_t host() const { return host_; }
  void set_host(std::size_t host) { host_ = host; }
  // Moving an idle connection to another thread: the socket leaves the
  // reactor of the io_context that watches it (call this on that context's
  // thread, with no wait pending) and is handed to another's. The descriptor
  // in between is the caller's; after a failed attach it is closed and the
  // connection is unusable.
  int detach_socket();
  std::expected<void, Error> attach_socket(boost::asio::any_io_executor executor, int fd);
  // Whether the pool lent it to a caller of the bounded share (see
  // Pool::acquire); the pool's bookkeeping, cleared when it comes back.
  bool lent_to_bounded() const { return lent_to_bounded_; }
  void set_lent_to_bounded(bool bounded) { lent_to_bounded_ = bounded; }
  enum class Wait { ready, deadline, cancelled, failed };  // of one socket wait
  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void mark_idle(Clock::time_point now) { idle_since_ = now; }

 private:
  Connection(boost::asio::any_io_executor executor, PgConnPtr conn, std::uint64_t id);

  struct WireParams;  // the parameters as libpq takes them

  // The error for a statement sent now; nullopt when the connection can take one.
  std::optional<Error> unusable() const;
  boost::asio::awaitable<std::expected<Result, Error>> run_query(std::string_view sql, const Params& params,
                                                                 Planning planning, Deadline deadline);
  boost::asio::awaitable<std::expected<Result, Error>> run_prepared_statement(std::string_view sql,
                                                                              const WireParams& wire,
                                                                              Deadline deadline);
  boost::asio::awaitable<BatchResults> run_batch(std::span<const Statement> statements, Deadline deadline);
  // Prepares a statement this connection has not prepared yet.
  boost::asio::awaitable<std::expected<void, Error>> prepare(std::string_view sql, const WireParams& wire,
                                                             Deadline deadline);
  // The server-side name of a prepared statement; null when it is not.
  const std::string* prepared_name(std::string_view sql, const WireParams& wire) const;
  // After the server forgot it (DEALLOCATE, DISCARD ALL).
  void forget_prepared(std::string_view sql, const WireParams& wire);
  // After the server refused to prepare it, or forgot it.
  void forget_prepared_named(std::string_view name);
  std::string new_statement_name();
  // After the server confirmed the preparation, or once it is sent ahead
  // of a statement's run in a batch.
  void remember_prepared(std::string_view sql, const WireParams& wire, std::string name);
  struct BatchStep;
  struct SentBatch;
  struct QueuedBatch;
  // Checks a batch's parameters, then sends its commands and its Sync in
  // pipeline mode. An error with nothing sent (a bad parameter) leaves the
  // connection as it was; libpq's errors leave it broken.
  std::expected<void, Error> send_batch(std::span<const Statement> statements, SentBatch& batch);
  // Reads a sent batch's results, up to and including its Sync; the error is
  // the connection's (a deadline, a cancel, a broken stream).
  boost::asio::awaitable<std::expected<void, Error>> read_batch(SentBatch& batch, Deadline deadline);
  // Sends a batch for shared use and queues it for serve_queue().
  std::expected<std::shared_ptr<QueuedBatch>, Error> append_batch(std::span<const Statement> statements,
                                                                  Deadline deadline);
  // The connection broke while in shared use: every queued batch fails.
  Error break_queue(Error error);
  // The outcome of the next command of a sent batch; the outer error is the
  // connection's (a deadline, a cancel, a broken stream).
  boost::asio::awaitable<std::expected<std::expected<Result, Error>, Error>> next_command(Deadline deadline);
  // The next result (null at the end of a statement's results), waiting for
  // the socket as long as libpq would block.
  boost::asio::awaitable<std::expected<PGresult*, Error>> next_result(Deadline deadline);
  // Of an interrupted batch: reads and drops results up to its Sync.
  boost::asio::awaitable<bool> skip_to_sync(Deadline deadline);
  // After a PQsend*: flushes the request and collects its results. A
  // request that `commits` on its own fails `in_doubt` when its answer is
  // lost after it reached the server (see Error::in_doubt).
  boost::asio::awaitable<std::expected<Result, Error>> finish_request(int send_status, Deadline deadline,
                                                                      bool commits = false);
  // Whether `sql`, sent now, commits when it succeeds: the connection is
  // outside a transaction block (autocommit), or the statement is COMMIT.
  bool commits_on_its_own(std::string_view sql) const;
  void mark_in_doubt(Error& error) const;
  boost::asio::awaitable<std::expected<void, Error>> flush(Deadline deadline);
  boost::asio::awaitable<std::expected<Result, Error>> collect_results(Deadline deadline);
  boost::asio::awaitable<Wait> wait(bool writable_too, Deadline deadline);
  // The error for a wait that did not end with the socket ready. Only a
  // failed wait breaks the connection; an interrupted one leaves the request
  // in flight for drain().
  Error interrupted(Wait outcome);
  bool consume_input();
  Error fail(Error error);
  Error tagged(Error error) const;

  PgConnPtr conn_;
  // Asio watches its own duplicate of libpq's socket; see the destructor.
  boost::asio::posix::stream_descriptor socket_;
  // Server-side statements by text: the same text bound with other parameter
  // types has a statement of its own. Looked up by the caller's text as it
  // is, without building a key.
  struct PreparedStatement {
    std::vector<unsigned> types;
    std::string name;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::vector<PreparedStatement>, TextHash, std::equal_to<>> prepared_;
  std::uint64_t next_statement_ = 0;
  const std::uint64_t id_;
  // The server process, read while the connection is sound (libpq answers
  // 0 once it is broken).
  const int backend_pid_;
  std::size_t shard_ = 0;
  std::size_t host_ = 0;
  bool lent_to_bounded_ = false;
  bool broken_ = false;     // the result stream broke: never reuse
  bool in_flight_ = false;  // a request was sent and its results not all read
  bool in_pipeline_ = false;  // a batch was sent; the connection is in pipeline mode until its Sync
  std::size_t batch_size_ = 0;  // commands of the last batch sent
  // Batches in shared use, sent and not yet read, oldest first.
  std::deque<std::shared_ptr<QueuedBatch>> queue_;
  Clock::time_point created_at_;
  Clock::time_point idle_since_;
};

}  // namespace tarnwick::pg
