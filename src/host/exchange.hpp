#pragma once
// Where the connection loop hands a request to the application above it.
//
// The connection has read the request head, checked its framing and passed
// the allowlist. The application then decides how much of the body it needs
// (so a route that reads no body never buffers one, whatever its size) and
// either returns an answer for the connection to write, or writes a streamed
// answer itself (stored files).

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "host/deadline_stream.hpp"
#include "host/connection_limits.hpp"
#include "host/http_types.hpp"
#include "host/metrics.hpp"

namespace tarnwick::http {

class CorsPolicy;

// How much of the body the application wants.
enum class BodyMode {
  skip,          // move past it as it arrives, whatever its size
  whole,         // buffer it within the limit; a longer one is an error
  within_limit,  // keep the bytes that arrive within the limit, then stop
};

// Why a body could not be read. With `whole` the body is then empty; with
// `within_limit` it holds the bytes that arrived within the limit, so a form
// reader fails where they stop.
enum class BodyError {
  none,
  too_large,  // over the limit the reader asked for
  busy,       // the bodies in flight would pass the process's body budget
  other,      // the stream failed part-way; `error_text` says why
};

// The request with its body, as read.
struct ReadRequest {
  Request request;
  BodyError error = BodyError::none;
  std::string error_text;
};

// A response the application wrote to the socket itself: its status, and the
// write error after which the connection must close (it may have stopped
// part-way).
struct StreamedResponse {
  unsigned status = 0;
  boost::system::error_code error;
};

// What an application hands back for one request: a buffered response that
// the connection writes, or the record of one it streamed itself.
using AnyResponse = std::variant<Response, StreamedResponse>;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// Watches one connection for its client going away while an answer is being
// prepared. One per connection, shared with the peeking read that watches
// the socket; `signal` is bound to the connection coroutine's spawn, so
// emitting it cancels whatever that coroutine awaits.
struct ClientWatch {
  boost::asio::cancellation_signal signal;
  bool armed = false;        // a peeking read is out for the current request
  bool left = false;         // it saw the connection reset or fail
  bool half_closed = false;  // it saw the client end its sending side
  char peeked = 0;
};

// One request in progress on a connection. Lives on the connection's
// coroutine frame for the duration of the request.
class Exchange {
 public:
  Exchange(DeadlineStream& stream, boost::beast::flat_buffer& buffer, HeaderParser& header,
           const boost::asio::ip::tcp::endpoint& peer, const CorsPolicy& cors, const ConnectionLimits& limits,
           BodyBudget& budget, const std::shared_ptr<ClientWatch>& watch);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHead& head() const { return header_.get(); }
  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }

  // Reads the body as `mode` asks, within `limit` bytes; read_request() then
  // holds it. Called at most once; the connection skips the body of a request
  // whose application did not read it. A client waiting for
  // "100 Continue" gets it here, unless the body is skipped or refused
  // before a byte is read.
  //
  // `share` is the part of the process's body budget a body larger than
  // small_body_bytes is charged to (see BodyBudget): `signed_in` only for a
  // caller whose bearer token was found live before the body was read.
  // Smaller bodies always go to the small share.
  boost::asio::awaitable<void> read_body(BodyMode mode, std::uint64_t limit = body_limit_bytes,
                                         BodyShare share = BodyShare::anonymous);
  // Whether reading the body as `mode` within `limit` may buffer more than
  // `bytes`: a body follows the head, and its declared length (if any) does
  // not rule it out. A body refused on its declared length buffers nothing.
  bool body_may_exceed(std::uint64_t bytes, BodyMode mode, std::uint64_t limit) const;
  // Answers without reading the body: nothing of it is buffered, and the
  // connection closes after the answer when a body follows the head. A
  // client waiting for "100 Continue" does not get it. In place of
  // read_body, at most once.
  void leave_body_unread();
  ReadRequest& read_request() { return request_; }

  // For streamed answers: the stream, and the headers the outer layers add.
  // `decorate` also announces the close when the connection ends after this
  // answer. A streamed answer renews the stream's expiry with `write_idle()`
  // before each write.
  DeadlineStream& stream() { return stream_; }
  void decorate(bhttp::fields& answer) const;
  ConnectionLimits::Duration write_idle() const { return limits_.write_idle; }

  // The request's id, sent back in X-Request-Id (decorate adds it).
  std::string_view request_id() const { return request_id_; }
  void set_request_id(std::string_view id) { request_id_ = id; }

  // The route template the application matched, for the request metrics;
  // `other` until it says.
  metrics::RouteLabel route_label() const { return route_label_; }
  void set_route_label(metrics::RouteLabel label) { route_label_ = label; }

  // The connection must close after the answer (the body could not be read
  // to its end, or the connection is shutting down).
  bool close_after() const { return close_after_; }
  void close_after_answer() { close_after_ = true; }

  // Runs `work` (preparing the answer) while watching for the client going
  // away. When it resets the connection meanwhile (or the connection fails),
  // what `work` awaits is cancelled (its statements included) and `work`
  // finishes with the errors that gives; client_left() is then true and
  // nothing is written. A client that sends more (a pipelined request) is
  // still there. One that ends its sending side after a whole request
  // (a half-close) still waits for the answer: it gets it, and the
  // connection closes after it.
  // `work` runs in the connection's own coroutine: no second coroutine, and
  // no cancellation unless the client leaves. Call after the body is read.
  template <class T>
  boost::asio::awaitable<T> while_client_present(boost::asio::awaitable<T> work);
  bool client_left() const { return client_left_; }

 private:
  boost::asio::awaitable<void> read_buffered(std::uint64_t limit, bool keep_partial);
  boost::asio::awaitable<void> skip();
  boost::asio::awaitable<void> send_continue();
  void renew_body_deadline(std::uint64_t received);
  bool grow_body(std::string& body, std::size_t size, std::uint64_t limit, std::optional<std::uint64_t> declared);
  void fail_body(BodyError error, const boost::system::error_code& ec);
  void start_client_watch();
  void stop_client_watch();

  // Stops the watch however `work` ends.
  struct StopWatch {
    Exchange& exchange;
    ~StopWatch() { exchange.stop_client_watch(); }
  };

  DeadlineStream& stream_;
  boost::beast::flat_buffer& buffer_;
  HeaderParser& header_;
  const boost::asio::ip::tcp::endpoint& peer_;
  const CorsPolicy& cors_;
  const ConnectionLimits& limits_;
  BodyBudget& budget_;
  const std::shared_ptr<ClientWatch>& watch_;
  std::uint64_t budget_taken_ = 0;
  BodyShare budget_share_ = BodyShare::small;  // where budget_taken_ is charged
  BodyShare large_share_ = BodyShare::anonymous;
  std::chrono::steady_clock::time_point body_start_;
  std::chrono::steady_clock::time_point body_due_;  // when the bytes credited so far are due at the least
  std::uint64_t body_credited_ = 0;                 // bytes counted into body_due_
  ReadRequest request_;
  bool read_ = false;
  bool client_left_ = false;
  bool close_after_ = false;
  std::string_view request_id_;
  metrics::RouteLabel route_label_ = metrics::other_route;
};

template <class T>
boost::asio::awaitable<T> Exchange::while_client_present(boost::asio::awaitable<T> work) {
  namespace this_coro = boost::asio::this_coro;
  // A cancelled statement is an error value, never an exception from the
  // next co_await of the work or of the connection.
  const bool throws = co_await this_coro::throw_if_cancelled();
  co_await this_coro::throw_if_cancelled(false);
  std::optional<T> result;
  {
    start_client_watch();
    const StopWatch stop{*this};
    result.emplace(co_await std::move(work));
  }
  if (watch_->left) {
    client_left_ = true;
    close_after_ = true;
    co_await this_coro::reset_cancellation_state();
  }
  if (watch_->half_closed) close_after_ = true;
  co_await this_coro::throw_if_cancelled(throws);
  co_return std::move(*result);
}

// The layer above the connection: routing and everything after it.
class Application {
 public:
  virtual ~Application() = default;
  virtual boost::asio::awaitable<AnyResponse> answer(Exchange& exchange) = 0;
};

}  // namespace tarnwick::http
