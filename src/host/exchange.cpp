#include "host/exchange.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "host/completion.hpp"
#include "host/cors.hpp"
#include "host/framing.hpp"
#include "host/request_id.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

bool expects_continue(const RequestHead& head) {
  if (head.version() < 11) return false;
  const std::string_view expect = head[bhttp::field::expect];
  return expect.size() == 12 && beast::iequals(expect, "100-continue");
}

}  // namespace

Exchange::Exchange(DeadlineStream& stream, beast::flat_buffer& buffer, HeaderParser& header,
                   const asio::ip::tcp::endpoint& peer, const CorsPolicy& cors, const ConnectionLimits& limits,
                   BodyBudget& budget, const std::shared_ptr<ClientWatch>& watch)
    : stream_(stream),
      buffer_(buffer),
      header_(header),
      peer_(peer),
      cors_(cors),
      limits_(limits),
      budget_(budget),
      watch_(watch) {}

Exchange::~Exchange() { budget_.give_back(budget_taken_, budget_share_); }

void Exchange::decorate(bhttp::fields& answer) const {
  // Once the body is read, the head lives on in the read request (the header
  // parser was moved into the body reader).
  const bhttp::fields& request = read_ ? static_cast<const bhttp::fields&>(request_.request) : header_.get();
  cors_.decorate(answer, request);
  if (!request_id_.empty()) answer.set(request_id_field, request_id_);
  // The answer of a request that asked to keep the connection announces that
  // it will close after all.
  const bool keep_alive = read_ ? request_.request.keep_alive() : header_.get().keep_alive();
  if (close_after_ && keep_alive) answer.set(bhttp::field::connection, "close");
}

bool Exchange::body_may_exceed(std::uint64_t bytes, BodyMode mode, std::uint64_t limit) const {
  if (read_ || mode == BodyMode::skip || header_.is_done()) return false;
  const auto declared = header_.content_length();
  if (!declared) return true;  // chunked: no telling
  if (mode == BodyMode::whole && *declared > limit) return false;
  return std::min(*declared, limit) > bytes;
}

void Exchange::leave_body_unread() {
  if (read_) return;
  read_ = true;
  if (!header_.is_done()) close_after_ = true;
  request_.request = Request{std::move(header_.get().base())};
}

asio::awaitable<void> Exchange::read_body(BodyMode mode, std::uint64_t limit, BodyShare share) {
  if (read_) co_return;
  read_ = true;
  large_share_ = share == BodyShare::small ? BodyShare::anonymous : share;
  body_start_ = std::chrono::steady_clock::now();
  body_due_ = body_start_ + limits_.body_floor;
  body_credited_ = 0;
  if (mode == BodyMode::skip) {
    // A client waiting for "100 Continue" has not sent its body and will not
    // before it is asked to: the answer goes out without it, and the
    // connection closes after it.
    const bool awaits_continue = !header_.is_done() && expects_continue(header_.get());
    if (awaits_continue) close_after_ = true;
    // Nothing to move past (most requests have no body): no need for skip()'s
    // frame and its buffer.
    if (header_.is_done() || awaits_continue) {
      request_.request = Request{std::move(header_.get().base())};
      co_return;
    }
    co_await skip();
  } else {
    co_await read_buffered(limit, mode == BodyMode::within_limit);
  }
}

void Exchange::start_client_watch() {
  watch_->left = false;
  watch_->half_closed = false;
  // Bytes of a next request already buffered mean the client is still there.
  if (buffer_.size() != 0) return;
  watch_->armed = true;
  // A peeking read rather than a readiness wait: Asio queues a read whose
  // socket was last read dry without a system call, where every readiness
  // wait re-arms the socket in epoll. The read's byte and its handler live
  // in the shared watch, which outlives this exchange if need be.
  stream_.socket().async_receive(asio::buffer(&watch_->peeked, 1), asio::socket_base::message_peek,
                                 [watch = watch_](error_code ec, std::size_t peeked) {
                                   if (!watch->armed) return;  // stopped meanwhile
                                   watch->armed = false;
                                   // The client sent more, or the socket was
                                   // cancelled for another reason.
                                   if ((!ec && peeked > 0) || ec == asio::error::operation_aborted) return;
                                   // The end of its input after a whole
                                   // request: a client that half-closed still
                                   // reads the answer. Only a reset or a
                                   // failure means nobody is there. (The
                                   // watch ends here: a later peek would
                                   // only see the end again.)
                                   if (ec == asio::error::eof || (!ec && peeked == 0)) {
                                     watch->half_closed = true;
                                     return;
                                   }
                                   watch->left = true;
                                   watch->signal.emit(asio::cancellation_type::terminal);
                                 });
}

void Exchange::stop_client_watch() {
  if (!watch_->armed) return;
  watch_->armed = false;
  // Only the peeking read is out while an answer is prepared.
  error_code ignored;
  stream_.socket().cancel(ignored);
}

// The deadline of the next body read: the body may take `body_floor`, and
// `body_min_rate` more for every byte that has arrived, but the time earned
// never runs more than `body_slack` ahead of now (a body sent fast and then
// trickled is not carried for minutes by its fast start), and it may not
// fall silent for longer than `body_idle`.
void Exchange::renew_body_deadline(std::uint64_t received) {
  const auto now = std::chrono::steady_clock::now();
  const auto earned = std::chrono::duration_cast<ConnectionLimits::Duration>(std::chrono::duration<double>(
      static_cast<double>(received - body_credited_) / static_cast<double>(limits_.body_min_rate)));
  body_credited_ = received;
  body_due_ = std::min(body_due_ + earned, std::max(body_due_, now + limits_.body_slack));
  stream_.expires_at(std::min(now + limits_.body_idle, body_due_));
}

asio::awaitable<void> Exchange::send_continue() {
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  error_code ec;
  stream_.expires_for_write(limits_.write_idle);
  const asio::const_buffer bytes(interim.data(), interim.size());
  co_await asio::async_write(stream_, bytes, use_ec(ec));
  // A failed write shows again in the body read that follows.
}

// Makes room in `body` for `size` bytes, taking the growth from the body
// budget first; false, with nothing changed, when the budget refuses it.
// The buffer doubles (to the next power of two) up to the limit, and never
// past the declared length, which the last growth then fits exactly. The
// budget is charged exactly what the buffer allocates: each growth builds a
// buffer of the new size (a string's own growth could round it up to twice
// its old capacity, which the budget would not see) and frees the old one.
// A body that passes small_body_bytes moves to its large share then.
bool Exchange::grow_body(std::string& body, std::size_t size, std::uint64_t limit,
                         std::optional<std::uint64_t> declared) {
  if (size <= budget_taken_) return true;
  std::uint64_t grown = std::min<std::uint64_t>(std::bit_ceil(std::uint64_t{size}), limit);
  if (declared) grown = std::min(grown, *declared);
  grown = std::max<std::uint64_t>(grown, size);
  const BodyShare share = grown <= small_body_bytes ? BodyShare::small : large_share_;
  if (share == budget_share_) {
    if (!budget_.take(grown - budget_taken_, share)) return false;
  } else {
    if (!budget_.take(grown, share)) return false;
    budget_.give_back(budget_taken_, budget_share_);
    budget_share_ = share;
  }
  budget_taken_ = grown;
  std::string larger;
  larger.reserve(static_cast<std::size_t>(grown));
  larger.append(body);
  body.swap(larger);
  return true;
}

// Buffers the body within `limit`. The buffer grows as bytes arrive, never
// from the declared length, which costs a client nothing to claim, and every
// growth is taken from the process's body budget first (see grow_body).
//
// `keep_partial`: a body over the limit keeps the bytes that arrived within
// it, so that a form reader fails at the point where the body stopped
// (inside the file part, or before it), not before the form is read.
// Otherwise a body that cannot be read whole is dropped. Either way the
// connection closes after the answer.
asio::awaitable<void> Exchange::read_buffered(std::uint64_t limit, bool keep_partial) {
  // A declared length over the limit is refused before a byte is read. (The
  // header was parsed without a limit, so the parser no longer checks it.)
  if (!keep_partial) {
    if (const auto declared = header_.content_length(); declared && *declared > limit) {
      request_.request = Request{std::move(header_.get().base())};
      fail_body(BodyError::too_large, {});
      co_return;
    }
  }
  if (!header_.is_done() && expects_continue(header_.get())) co_await send_continue();

  bhttp::request_parser<bhttp::buffer_body> parser{std::move(header_)};
  parser.body_limit(boost::none);
  // A chunk declaring more than the limit is refused at its header.
  DeclaredChunkLimit chunk_limit{limit};
  parser.on_chunk_header(chunk_limit);
  std::string body;
  std::optional<std::uint64_t> declared;
  if (const auto length = parser.content_length()) declared = *length;
  char scratch[64 * 1024];
  std::uint64_t received = 0;
  error_code ec;
  BodyError error = BodyError::none;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    renew_body_deadline(received);
    co_await bhttp::async_read_some(stream_, buffer_, parser, use_ec(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = sizeof scratch - parser.get().body().size;
    received += got;
    const std::size_t room = static_cast<std::size_t>(limit - body.size());
    const std::size_t kept = std::min(got, room);
    if (!grow_body(body, body.size() + kept, limit, declared)) {
      error = BodyError::busy;
      break;
    }
    body.append(scratch, kept);
    if (got > room) {
      error = BodyError::too_large;
      break;
    }
    if (ec) {
      error = ec == bhttp::error::body_limit ? BodyError::too_large : BodyError::other;
      break;
    }
  }
  request_.request = Request{std::move(parser.get().base())};
  if (error == BodyError::none) {
    request_.request.body() = std::move(body);
    co_return;
  }
  fail_body(error, ec);
  if (keep_partial && error != BodyError::busy) request_.request.body() = std::move(body);
}

// Records why the body could not be read (`ec`: the stream's failure, for
// `other`); the connection closes after the answer.
void Exchange::fail_body(BodyError error, const error_code& ec) {
  close_after_ = true;
  request_.error = error;
  switch (error) {
    case BodyError::too_large: request_.error_text = "length limit exceeded"; break;
    case BodyError::busy: request_.error_text = "body budget exhausted"; break;
    default:
      request_.error_text = stream_.timed_out() ? make_error_code(beast::error::timeout).message() : ec.message();
      break;
  }
}

// A body nobody reads still has to be moved past to keep the connection in
// step; the bytes are dropped as they arrive, whatever their number. Only
// called when a body follows the head.
asio::awaitable<void> Exchange::skip() {
  bhttp::request_parser<bhttp::buffer_body> parser{std::move(header_)};
  parser.body_limit(boost::none);
  char scratch[16 * 1024];
  std::uint64_t received = 0;
  error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    renew_body_deadline(received);
    co_await bhttp::async_read_some(stream_, buffer_, parser, use_ec(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    received += sizeof scratch - parser.get().body().size;
    if (ec) {
      close_after_ = true;
      break;
    }
  }
  request_.request = Request{std::move(parser.get().base())};
}

}  // namespace tarnwick::http
