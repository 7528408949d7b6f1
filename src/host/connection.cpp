#include "host/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "host/client_ip.hpp"
#include "host/completion.hpp"
#include "host/endpoint_text.hpp"
#include "host/framing.hpp"
#include "host/liveness.hpp"
#include "host/logging.hpp"
#include "host/request_trace.hpp"
#include "host/server.hpp"
#include "host/exchange.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t header_limit_bytes = 64 * 1024;
constexpr auto header_deadline = 30s;     // from a request's first byte to its last header
constexpr auto keep_alive_idle = 75s;     // between requests on one connection
constexpr auto body_read_deadline = 60s;  // of silence while a body arrives
constexpr auto write_deadline = 60s;      // of silence while an answer leaves


bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.starts_with("PRI * HTTP/2.0");
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& header,
                   const asio::ip::tcp::endpoint& peer, const CorsPolicy& cors)
    : stream_(stream), buffer_(buffer), header_(header), peer_(peer), cors_(cors) {}

void Exchange::decorate(bhttp::fields& answer) const {
  // Once the body is read, the head lives on in the read request (the header
  // parser was moved into the body reader).
  const bhttp::fields& request = read_ ? static_cast<const bhttp::fields&>(request_.request) : header_.get();
  cors_.decorate(answer, request);
}

asio::awaitable<void> Exchange::read_body(BodyMode mode) {
  if (read_) co_return;
  read_ = true;
  switch (mode) {
    case BodyMode::skip:
      co_await skip();
      break;
    case BodyMode::whole:
      co_await read_whole();
      break;
    case BodyMode::within_limit:
      co_await read_within_limit();
      break;
  }
}

// Buffers the whole body within the body limit. A body over the limit, or one
// that cannot be read, is an error for the reader above; the connection
// closes after the answer.
asio::awaitable<void> Exchange::read_whole() {
  // A declared length over the limit is refused before a byte is read. (The
  // header was parsed without a limit, so the parser no longer checks it.)
  if (const auto declared = header_.content_length(); declared && *declared > body_limit_bytes) {
    close_after_ = true;
    request_.error = BodyError::too_large;
    request_.error_text = "length limit exceeded";
    request_.request = Request{std::move(header_.get().base())};
    co_return;
  }
  bhttp::request_parser<bhttp::string_body> parser{std::move(header_)};
  parser.body_limit(body_limit_bytes);
  error_code ec;
  while (!parser.is_done()) {
    stream_.expires_after(body_read_deadline);
    co_await bhttp::async_read_some(stream_, buffer_, parser, use_ec(ec));
    if (ec) break;
  }
  request_.request = parser.release();
  if (ec) {
    request_.request.body().clear();
    close_after_ = true;
    request_.error = ec == bhttp::error::body_limit ? BodyError::too_large : BodyError::other;
    request_.error_text = ec.message();
  }
}

// Keeps the bytes that arrived within the limit: a form reader then fails at
// the point where the body stopped (inside the file part, or before it), not
// before the form is read. Reading stops once the limit is passed; the
// connection closes after the answer.
asio::awaitable<void> Exchange::read_within_limit() {
  bhttp::request_parser<bhttp::buffer_body> parser{std::move(header_)};
  parser.body_limit(boost::none);
  // Grown as bytes arrive, not reserved from the declared length, which
  // costs a client nothing to claim.
  std::string body;
  char scratch[64 * 1024];
  error_code ec;
  bool too_large = false;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    stream_.expires_after(body_read_deadline);
    co_await bhttp::async_read_some(stream_, buffer_, parser, use_ec(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = sizeof scratch - parser.get().body().size;
    const std::size_t room = body_limit_bytes - body.size();
    body.append(scratch, std::min(got, room));
    if (got > room) {
      too_large = true;
      break;
    }
    if (ec) break;
  }
  request_.request = Request{std::move(parser.get().base())};
  request_.request.body() = std::move(body);
  if (too_large || ec) {
    close_after_ = true;
    request_.error = too_large ? BodyError::too_large : BodyError::other;
    request_.error_text = too_large ? "length limit exceeded" : ec.message();
  }
}

// A body nobody reads still has to be moved past to keep the connection in
// step; the bytes are dropped as they arrive, whatever their number.
asio::awaitable<void> Exchange::skip() {
  if (header_.is_done()) {
    request_.request = Request{std::move(header_.get().base())};
    co_return;
  }
  bhttp::request_parser<bhttp::buffer_body> parser{std::move(header_)};
  parser.body_limit(boost::none);
  char scratch[16 * 1024];
  error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    stream_.expires_after(body_read_deadline);
    co_await bhttp::async_read(stream_, buffer_, parser, use_ec(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      close_after_ = true;
      break;
    }
  }
  request_.request = Request{std::move(parser.get().base())};
}

namespace {

asio::awaitable<error_code> write_answer(beast::tcp_stream& stream, Response& answer, bool head) {
  error_code ec;
  stream.expires_after(write_deadline);
  if (head) {
    bhttp::response_serializer<bhttp::string_body> serializer{answer};
    co_await bhttp::async_write_header(stream, serializer, use_ec(ec));
  } else {
    co_await bhttp::async_write(stream, answer, use_ec(ec));
  }
  co_return ec;
}

// Answers a request that never reaches routing (bad framing, oversize
// headers) and closes.
asio::awaitable<void> refuse(beast::tcp_stream& stream, bhttp::status status) {
  Response answer = empty_response(status);
  answer.keep_alive(false);
  answer.prepare_payload();
  co_await write_answer(stream, answer, false);
}

// One request, from its first header to the last byte of its answer.
// Returns whether the connection may carry another request.
asio::awaitable<bool> handle_one(Server& server, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 const asio::ip::tcp::endpoint& peer, ConnectionControl& control) {
  HeaderParser header;
  header.header_limit(header_limit_bytes);
  // Body limits depend on the route; they are applied once it is known.
  header.body_limit(boost::none);
  header.eager(false);
  error_code ec;
  stream.expires_after(header_deadline);
  co_await bhttp::async_read_header(stream, buffer, header, use_ec(ec));
  if (ec == bhttp::error::header_limit) {
    co_await refuse(stream, bhttp::status::request_header_fields_too_large);
    co_return false;
  }
  if (ec) {
    // A client speaking HTTP/2 with prior knowledge: this server offers only
    // 1.x, so the connection just closes.
    if (ec == bhttp::error::bad_version && starts_with_http2_preface(buffer)) co_return false;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
      co_await refuse(stream, bhttp::status::bad_request);
    co_return false;
  }
  const auto& head = header.get();
  if (has_ambiguous_framing(head)) {
    co_await refuse(stream, bhttp::status::bad_request);
    co_return false;
  }

  if (!server.ip_allowlist().empty()) {
    const auto client = request_client_ip(head, peer);
    if (!allowlist_admits(server.ip_allowlist(), client)) {
      log::warn("request blocked by IP allowlist",
                {{"client_ip", client.to_string()}, {"peer", endpoint_text(peer)}});
      Response answer = plain_text(bhttp::status::forbidden, "Forbidden", head.version());
      // The body is not read, so the connection cannot carry another request
      // unless there is none.
      answer.keep_alive(head.keep_alive() && header.is_done());
      answer.prepare_payload();
      co_await write_answer(stream, answer, false);
      co_return answer.keep_alive();
    }
  }

  RequestTrace trace(head);
  const std::string_view path = path_of(head.target());
  Exchange exchange(stream, buffer, header, peer, server.cors());

  Response answer;
  if (head.method() == bhttp::verb::options) {
    co_await exchange.read_body(BodyMode::skip);
    answer = server.cors().preflight(exchange.read_request().request);
  } else if (is_liveness_path(path)) {
    co_await exchange.read_body(BodyMode::skip);
    answer = liveness_answer(exchange.read_request().request);
  } else {
    Answer outcome = co_await server.application().answer(exchange);
    if (auto* streamed = std::get_if<StreamedAnswer>(&outcome)) {
      const Request& request = exchange.read_request().request;
      trace.finish(streamed->status, request);
      co_return !streamed->error && !exchange.close_after() && request.keep_alive() && !control.stopping;
    }
    answer = std::move(std::get<Response>(outcome));
    co_await exchange.read_body(BodyMode::skip);
  }

  const Request& request = exchange.read_request().request;
  server.cors().decorate(answer, request);
  answer.version(request.version());
  answer.keep_alive(request.keep_alive() && !exchange.close_after() && !control.stopping);
  answer.prepare_payload();
  const bool is_head = request.method() == bhttp::verb::head;
  ec = co_await write_answer(stream, answer, is_head);
  trace.finish(answer.result_int(), request);
  co_return !ec && answer.keep_alive();
}

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<Server> server, asio::ip::tcp::socket socket) {
  static std::atomic<std::uint64_t> next_id{0};
  beast::tcp_stream stream(std::move(socket));
  error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;

  auto control = std::make_shared<ConnectionControl>();
  control->id = ++next_id;
  control->executor = co_await asio::this_coro::executor;
  control->stream = &stream;
  if (server->register_connection(control)) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      if (buffer.size() == 0) {
        // Idle: nothing of the next request has arrived yet.
        control->idle = true;
        if (control->stopping) break;
        stream.expires_after(first ? header_deadline : keep_alive_idle);
        const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), use_ec(ec));
        buffer.commit(n);
        if (ec) break;
      }
      control->idle = false;
      first = false;
      if (!co_await handle_one(*server, stream, buffer, peer, *control)) break;
      if (control->stopping) break;
    }
  }
  control->stream = nullptr;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.close();
  server->unregister_connection(control->id);
}

}  // namespace tarnwick::http
