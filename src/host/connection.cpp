#include "host/connection.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "host/client_ip.hpp"
#include "host/completion.hpp"
#include "host/endpoint_text.hpp"
#include "host/exchange.hpp"
#include "host/framing.hpp"
#include "host/liveness.hpp"
#include "host/logging.hpp"
#include "host/metrics.hpp"
#include "host/request_id.hpp"
#include "host/request_trace.hpp"
#include "host/server.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr std::size_t header_limit_bytes = 64 * 1024;

bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.starts_with("PRI * HTTP/2.0");
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The answer's head as it goes on the wire: the status line, the fields in
// their order, the empty line. Built as one string because Beast's
// serializer walks a chain of buffer views for every field, which for a
// small answer costs more than the rest of the request together.
std::string head_bytes(const Response& answer) {
  const std::string_view reason = answer.reason();
  std::size_t size = 17 + reason.size();
  for (const auto& field : answer) size += field.name_string().size() + field.value().size() + 4;
  std::string out;
  out.reserve(size);
  const unsigned version = answer.version();
  const unsigned status = answer.result_int();
  const char start[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                        static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100),
                        static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10), ' '};
  out.append(start, sizeof start);
  out += reason;
  out += "\r\n";
  for (const auto& field : answer) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Writes the answer (only its head for HEAD) piece by piece: it may take as
// long as it needs while the client keeps reading at the floor pace, but a
// piece that makes no progress for `write_idle` ends it.
//
// The first piece is written at once (the socket is non-blocking): most
// answers fit in the socket's send buffer, and then the request ends without
// a trip through the scheduler. Otherwise the coroutine would yield here, and
// a thread busy with many connections would hold all their answers in memory
// at the same time before any of them completed.
asio::awaitable<error_code> write_answer(DeadlineStream& stream, Response& answer, bool head,
                                         const ConnectionLimits& limits) {
  const std::string head_text = head_bytes(answer);
  const std::array<asio::const_buffer, 2> whole{asio::buffer(head_text),
                                                head ? asio::const_buffer() : asio::buffer(answer.body())};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(whole);
  error_code ec;
  const std::size_t at_once = stream.socket().write_some(rest, ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  ec = {};
  rest.consume(at_once);
  while (asio::buffer_size(rest) > 0) {
    stream.expires_for_write(limits.write_idle);
    const std::size_t written = co_await stream.async_write_some(rest, use_ec(ec));
    if (ec) break;
    rest.consume(written);
  }
  co_return ec;
}

// Answers a request that never reaches routing (bad framing, oversize
// headers) and closes.
asio::awaitable<void> refuse(DeadlineStream& stream, bhttp::status status, const ConnectionLimits& limits,
                             std::string_view request_id = {}) {
  Response answer = empty_response(status);
  if (!request_id.empty()) answer.set(request_id_field, request_id);
  answer.keep_alive(false);
  answer.prepare_payload();
  co_await write_answer(stream, answer, false, limits);
}

enum class LineOutcome { ready, refused, failed };

// Counts a request of the main listener in the metrics once it ends,
// however it ends; one that got no answer counts only as no longer in flight.
struct RequestCount {
  bool active;
  bhttp::verb method;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  metrics::RouteLabel route = metrics::other_route;
  unsigned status = 0;
  RequestCount(bool counted, bhttp::verb verb) : active(counted), method(verb) {
    if (active) metrics::request_started();
  }
  ~RequestCount() {
    if (active) metrics::request_finished(route, method, status, std::chrono::steady_clock::now() - start);
  }
};

// Empties the connection's log context when a request ends, however it ends.
struct RequestIdScope {
  log::RequestContext& context;
  ~RequestIdScope() { context.request_id.clear(); }
};

// Reads until the request line is complete, drops one empty line before it
// (allowed for robustness), and checks it (see check_request_line) before
// the parser reads it. Bytes that cannot begin a request line are refused
// as soon as they arrive. A request line that never ends is left to the
// parser's header limit.
asio::awaitable<LineOutcome> read_request_line(DeadlineStream& stream, beast::flat_buffer& buffer) {
  bool dropped_empty_line = false;
  for (;;) {
    auto data = buffer.data();
    char* bytes = static_cast<char*>(data.data());
    const std::string_view text(bytes, data.size());
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      if (!may_be_request_line(text)) co_return LineOutcome::refused;
      if (text.size() >= header_limit_bytes) co_return LineOutcome::ready;
      error_code ec;
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), use_ec(ec));
      buffer.commit(n);
      if (ec) co_return LineOutcome::failed;
      continue;
    }
    const std::size_t line_size = end > 0 && text[end - 1] == '\r' ? end - 1 : end;
    if (line_size == 0 && !dropped_empty_line) {
      dropped_empty_line = true;
      buffer.consume(end + 1);
      continue;
    }
    if (!may_be_request_line(text.substr(0, line_size))) co_return LineOutcome::refused;
    co_return check_request_line(std::span<char>(bytes, line_size)) ? LineOutcome::ready : LineOutcome::refused;
  }
}

// The largest objects of one request, kept by the connection and rebuilt for
// each request. Asio recycles coroutine frames of up to about 1 kB; holding
// these in the per-request frame made it larger than that, so every request
// paid for a fresh allocation (and evicted the cached frames of the smaller
// coroutines it calls).
struct RequestSlots {
  std::optional<HeaderParser> header;
  std::optional<Exchange> exchange;
  Response answer;

  // Ends the request's objects when it ends, however it ends: the exchange
  // first, as it refers to the parser.
  struct Release {
    RequestSlots& slots;
    ~Release() {
      slots.exchange.reset();
      slots.header.reset();
      slots.answer = Response();
    }
  };
};

// A fresh parser for the next request's head.
HeaderParser& start_header(RequestSlots& slots) {
  HeaderParser& header = slots.header.emplace();
  header.header_limit(header_limit_bytes);
  // Body limits depend on the route; they are applied once it is known.
  header.body_limit(boost::none);
  header.eager(false);
  return header;
}

// Parses the head after its request line as far as it is buffered;
// `need_more` when the rest is still to be read. The head has usually
// arrived whole with its request line: it is parsed where it lies, and read
// on only if it is not complete. Beast's asynchronous read would get to the
// same result through an allocated operation and a round trip through the
// scheduler.
error_code parse_buffered_head(HeaderParser& header, beast::flat_buffer& buffer) {
  error_code ec;
  buffer.consume(header.put(buffer.data(), ec));
  if (!ec && !header.is_header_done()) return bhttp::error::need_more;
  return ec;
}

// The answer a head that could not be read gets: a status to refuse it
// with, or none when the connection just closes.
std::optional<bhttp::status> head_refusal(const error_code& ec, const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  // A client speaking HTTP/2 with prior knowledge: this server offers only
  // 1.x, so the connection just closes.
  if (ec == bhttp::error::bad_version && starts_with_http2_preface(buffer)) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
    return bhttp::status::bad_request;
  return std::nullopt;
}

// Checks what the parser leaves to us (framing, Host, the target's form)
// and puts the head in the shape routing expects: the target in origin form,
// one Connection field. False: the request is refused with 400.
bool normalise_head(RequestHead& head) {
  if (has_ambiguous_framing(head) || !has_valid_host(head)) return false;
  auto target = origin_form_target(head.method(), head.target());
  if (!target) return false;
  if (*target != std::string_view(head.target())) head.target(*target);
  combine_field_lines(head, bhttp::field::connection);
  return true;
}

// Whether the allowlist (if there is one) admits the request's client; a
// client it refuses is logged.
bool allowlist_admits_request(const Server& server, const RequestHead& head, const asio::ip::tcp::endpoint& peer) {
  if (server.ip_allowlist().empty()) return true;
  const auto client = request_client_ip(head, peer);
  if (allowlist_admits(server.ip_allowlist(), client)) return true;
  log::warn("request blocked by IP allowlist", {{"client_ip", client.to_string()}, {"peer", endpoint_text(peer)}});
  return false;
}

// The 403 of a client the allowlist refuses.
Response forbidden_answer(unsigned version, bool keep_alive, std::string_view request_id) {
  Response answer = plain_text(bhttp::status::forbidden, "Forbidden", version);
  answer.set(request_id_field, request_id);
  answer.keep_alive(keep_alive);
  answer.prepare_payload();
  return answer;
}

// The exchange that hands the request to whoever answers it.
Exchange& start_exchange(RequestSlots& slots, Server& server, DeadlineStream& stream, beast::flat_buffer& buffer,
                         const asio::ip::tcp::endpoint& peer, const std::shared_ptr<ClientWatch>& watch,
                         std::string_view request_id, bool stopping) {
  HeaderParser& header = *slots.header;
  Exchange& exchange = slots.exchange.emplace(stream, buffer, header, peer, server.cors(), server.limits(),
                                              server.body_budget(), watch);
  exchange.set_request_id(request_id);
  const RequestHead& head = header.get();
  // An HTTP/1.0 message cannot be chunked: its framing is not trusted past
  // this request.
  if (head.version() < 11 && head.find(bhttp::field::transfer_encoding) != head.end()) exchange.close_after_answer();
  if (stopping) exchange.close_after_answer();
  return exchange;
}

// Requests the connection answers itself, without the application: CORS
// preflights and the liveness probe (neither on the plain listener).
enum class OwnAnswer { none, preflight, liveness };

OwnAnswer own_answer_for(const Server& server, const RequestHead& head) {
  if (server.plain()) return OwnAnswer::none;
  if (head.method() == bhttp::verb::options) return OwnAnswer::preflight;
  if (is_liveness_path(path_of(head.target()))) return OwnAnswer::liveness;
  return OwnAnswer::none;
}

// When the application answered without leaving an answer to write (it
// streamed one itself, or the client left meanwhile), ends the request's
// count and trace and says whether the connection may carry another request.
std::optional<bool> ended_without_answer(const AnyResponse& outcome, Exchange& exchange, RequestCount& count,
                                         RequestTrace& trace) {
  if (const auto* streamed = std::get_if<StreamedResponse>(&outcome)) {
    const Request& request = exchange.read_request().request;
    count.status = streamed->status;
    trace.finish(streamed->status, request);
    // Announced as keep-alive or not when its head was written: a drain
    // that began since is the connection loop's to handle.
    return !streamed->error && !exchange.close_after() && request.keep_alive();
  }
  if (exchange.client_left()) {
    // Nobody is there to read an answer: the log says so, as 499.
    trace.finish(client_left_status, exchange.read_request().request);
    return false;
  }
  return std::nullopt;
}

// What every answer written here carries: the CORS fields, the request's
// id, the request's version, and whether the connection stays open.
void finish_answer(Response& answer, const Server& server, const Exchange& exchange, const Request& request,
                   std::string_view request_id, bool stopping) {
  server.cors().decorate(answer, request);
  answer.set(request_id_field, request_id);
  answer.version(request.version());
  answer.keep_alive(request.keep_alive() && !exchange.close_after() && !stopping);
  answer.prepare_payload();
}

// One request, from its first header to the last byte of its answer.
// Returns whether the connection may carry another request.
asio::awaitable<bool> handle_one(Server& server, DeadlineStream& stream, beast::flat_buffer& buffer,
                                 const asio::ip::tcp::endpoint& peer, ConnectionControl& control,
                                 log::RequestContext& log_context, RequestSlots& slots,
                                 const std::shared_ptr<ClientWatch>& watch) {
  const ConnectionLimits& limits = server.limits();
  const RequestSlots::Release release{slots};
  HeaderParser& header = start_header(slots);
  stream.expires_after(limits.header_deadline);
  const LineOutcome line = co_await read_request_line(stream, buffer);
  if (line == LineOutcome::refused) co_await refuse(stream, bhttp::status::bad_request, limits);
  if (line != LineOutcome::ready) co_return false;
  error_code ec = parse_buffered_head(header, buffer);
  if (ec == bhttp::error::need_more) {
    ec = {};
    co_await bhttp::async_read_header(stream, buffer, header, use_ec(ec));
  }
  if (ec) {
    if (const auto status = head_refusal(ec, buffer)) co_await refuse(stream, *status, limits);
    co_return false;
  }
  // The head is in; what follows sets its own deadlines.
  stream.expires_never();
  auto& head = header.get();
  // From here on every answer carries the request's id and every log line
  // written for it names the id; the context is cleared when the request ends.
  assign_request_id(log_context.request_id, head[request_id_field]);
  const RequestIdScope id_scope{log_context};
  const std::string_view request_id = log_context.request_id;
  RequestCount count(!server.plain(), head.method());
  if (!normalise_head(head)) {
    count.status = 400;
    co_await refuse(stream, bhttp::status::bad_request, limits, request_id);
    co_return false;
  }
  Response& answer = slots.answer;
  if (!allowlist_admits_request(server, head, peer)) {
    // The body is not read, so the connection cannot carry another request
    // unless there is none.
    answer = forbidden_answer(head.version(), head.keep_alive() && header.is_done() && !control.stopping, request_id);
    count.status = 403;
    co_await write_answer(stream, answer, head.method() == bhttp::verb::head, limits);
    co_return answer.keep_alive();
  }

  RequestTrace trace(head);
  Exchange& exchange = start_exchange(slots, server, stream, buffer, peer, watch, request_id, control.stopping);
  switch (own_answer_for(server, head)) {
    case OwnAnswer::preflight:
      co_await exchange.read_body(BodyMode::skip);
      answer = server.cors().preflight(exchange.read_request().request);
      break;
    case OwnAnswer::liveness: {
      static const metrics::RouteLabel liveness_route = metrics::route_label("/health");
      count.route = liveness_route;
      co_await exchange.read_body(BodyMode::skip);
      answer = liveness_answer(exchange.read_request().request);
      break;
    }
    case OwnAnswer::none: {
      AnyResponse outcome = co_await server.application().answer(exchange);
      count.route = exchange.route_label();
      if (const auto keep = ended_without_answer(outcome, exchange, count, trace)) co_return *keep;
      answer = std::move(std::get<Response>(outcome));
      co_await exchange.read_body(BodyMode::skip);
      break;
    }
  }

  const Request& request = exchange.read_request().request;
  finish_answer(answer, server, exchange, request, request_id, control.stopping);
  ec = co_await write_answer(stream, answer, request.method() == bhttp::verb::head, limits);
  count.status = answer.result_int();
  trace.finish(answer.result_int(), request);
  co_return !ec && answer.keep_alive();
}

// After an answer that ends the connection, the client may still be sending
// (a body that was refused or never read). Closing at once would reset the
// connection, and the reset can destroy the answer before the client reads
// it; so the sending side closes first and what still arrives is dropped
// until the client closes too, for a short while at most.
asio::awaitable<void> linger(DeadlineStream& stream, const ConnectionLimits& limits) {
  error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(limits.linger);
  char scratch[16 * 1024];
  while (!ec) co_await stream.async_read_some(asio::buffer(scratch), use_ec(ec));
}

// Closes the connection and takes it off the server's books however its
// coroutine ends, an escaping exception included.
struct ConnectionGuard {
  Server& server;
  ConnectionControl& control;
  DeadlineStream& stream;
  ~ConnectionGuard() {
    if (!server.plain()) metrics::connection_closed();
    control.stream = nullptr;
    error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream.close();
    server.release_connection(control.id);
  }
};

// The client's address, once the socket is set up for the connection loop;
// none when the connection is already gone.
std::optional<asio::ip::tcp::endpoint> peer_of_new_connection(DeadlineStream& stream) {
  error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  // Writes are tried at once before they wait (see write_answer).
  stream.socket().non_blocking(true, ec);
  if (ec) return std::nullopt;
  return peer;
}

// Sets how long an idle connection waits for its next request: the header
// deadline before its first request, the keep-alive idle time after one.
// Once shutdown has begun, the wait is short, for a request already on its
// way (`drain_first_request` before the first request, `drain_grace` after
// one; see connection_limits.hpp); `drain_until` keeps its end from the
// first wait after shutdown began.
void expire_idle_wait(DeadlineStream& stream, const ConnectionLimits& limits, bool stopping, bool first,
                      std::optional<std::chrono::steady_clock::time_point>& drain_until) {
  if (stopping && !drain_until)
    drain_until = std::chrono::steady_clock::now() + (first ? limits.drain_first_request : limits.drain_grace);
  if (drain_until) {
    stream.expires_at(*drain_until);
  } else {
    stream.expires_after(first ? limits.header_deadline : limits.keep_alive_idle);
  }
}

}  // namespace

asio::awaitable<void> run_connection(std::shared_ptr<Server> server, asio::ip::tcp::socket socket,
                                     std::shared_ptr<log::RequestContext> log_context,
                                     std::shared_ptr<ClientWatch> watch, bool drained) {
  static std::atomic<std::uint64_t> next_id{0};
  DeadlineStream stream(std::move(socket));
  auto control = std::make_shared<ConnectionControl>();
  control->id = ++next_id;
  control->executor = co_await asio::this_coro::executor;
  control->stream = &stream;
  if (!server->plain()) metrics::connection_opened();
  ConnectionGuard guard{*server, *control, stream};
  const auto peer = peer_of_new_connection(stream);
  if (!peer) co_return;
  if (server->register_connection(control)) drained = true;
  if (drained) control->stopping = true;

  const ConnectionLimits& limits = server->limits();
  stream.set_write_floor(limits.write_floor_bytes, limits.write_floor_window);
  beast::flat_buffer buffer;
  RequestSlots slots;
  bool first = true;
  std::optional<std::chrono::steady_clock::time_point> drain_until;  // see expire_idle_wait
  error_code ec;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: nothing of the next request has been read yet.
      control->idle = true;
      expire_idle_wait(stream, limits, control->stopping, first, drain_until);
      // Bytes that are already there are read at once, even when the wait
      // is about to end.
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(4096), use_ec(ec));
      buffer.commit(n);
      // Shutdown stopped the wait (see Server::shutdown): the bytes of a
      // request sent a moment ago are still in the socket, so the wait
      // starts again, short this time.
      if (ec == asio::error::operation_aborted && control->stopping && !stream.timed_out() && n == 0) {
        ec = {};
        continue;
      }
      if (ec) break;
    }
    control->idle = false;
    first = false;
    // A request that arrives during shutdown is answered with
    // "Connection: close" (handle_one sees `stopping`); one answered as
    // keep-alive just before goes round once more, so that a next request
    // its client sent at once is answered too.
    if (!co_await handle_one(*server, stream, buffer, *peer, *control, *log_context, slots, watch)) {
      co_await linger(stream, limits);
      break;
    }
  }
}

}  // namespace tarnwick::http
