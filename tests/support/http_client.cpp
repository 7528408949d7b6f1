#include "support/http_client.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarnwick::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

// Compares exactly with the lower-cased stored names, so count("Set-Cookie") is 0 even when such
// headers arrived.
std::size_t HttpAnswer::count(const std::string& name) const {
  return std::ranges::count_if(headers, [&](const auto& h) { return h.first == name; });
}

namespace {

asio::ip::tcp::socket connect(asio::io_context& ioc, std::uint16_t port) {
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<HttpAnswer> send_raw(std::uint16_t port, const std::string& raw, bool head, std::size_t chunk_size) {
  asio::io_context ioc;
  auto socket = connect(ioc, port);
  boost::system::error_code ec;
  // A step of 0 would never advance the loop. With 10 bytes and a chunk size of 4 the writes are
  // 4, 4 and 2 bytes.
  if (chunk_size == 0) chunk_size = raw.size() ? raw.size() : 1;
  for (std::size_t at = 0; at < raw.size(); at += chunk_size) {
    asio::write(socket, asio::buffer(raw.data() + at, std::min(chunk_size, raw.size() - at)), ec);
    // A failed write only ends the sending: the server may already have answered, and the read
    // below can still pick that up.
    if (ec) break;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits the body size by default; a larger answer would fail the read and come back as
  // nullopt.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length without sending a body, and the parser would
  // wait for those bytes.
  parser.skip(head);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  HttpAnswer answer;
  const auto& message = parser.get();
  answer.status = message.result_int();
  for (const auto& field : message) answer.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
  answer.body = message.body();
  return answer;
}

bool closes_without_answer(std::uint16_t port, const std::string& raw) {
  asio::io_context ioc;
  auto socket = connect(ioc, port);
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(raw), ec);
  char byte;
  // Replaces the write's error, so the read alone decides: a received byte gives false, an end of
  // stream or a reset gives true.
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string to_raw(const HttpRequest& request) {
  std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
  // Every HTTP/1.1 request names exactly one host: ours, unless the request names its own.
  const bool names_host = std::ranges::any_of(request.headers, [](const auto& h) { return lower(h.first) == "host"; });
  if (!names_host) raw += "Host: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    raw += name + ": " + value + "\r\n";
    if (lower(name) == "content-length" || lower(name) == "transfer-encoding") has_length = true;
  }
  // A caller's own length or transfer coding is sent unchanged, even if it does not match the
  // body.
  if (!has_length && !request.body.empty()) raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  raw += request.body;
  return raw;
}

std::optional<HttpAnswer> send(std::uint16_t port, const HttpRequest& request) {
  return send_raw(port, to_raw(request), request.method == "HEAD");
}

}  // namespace tarnwick::testing
