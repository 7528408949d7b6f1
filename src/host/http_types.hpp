#pragma once
// What a handler receives and what it answers.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "host/app_state.hpp"

namespace tarnwick::http {

namespace bhttp = boost::beast::http;

// The request as read by the connection. `body()` holds the body only for
// routes that read one (JSON or multipart); for every other route it is empty.
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Why the body of a body-reading route could not be read. A JSON route's body
// is then empty; a multipart route's body holds the bytes that arrived within
// the limit, so its form reader fails where they stop.
enum class BodyError {
  none,
  too_large,  // over the 104857600-byte limit
  other,      // the stream failed part-way; `body_error_text` says why
};

struct RequestContext {
  Request& request;
  boost::asio::ip::tcp::endpoint peer;
  const AppState& state;
  BodyError body_error = BodyError::none;
  std::string body_error_text;
};

using Handler = boost::asio::awaitable<Response> (*)(RequestContext&);

// Building answers.
Response plain_text(bhttp::status status, std::string body, unsigned version = 11);
Response empty_response(bhttp::status status, unsigned version = 11);

// Largest body the JSON and multipart readers accept.
inline constexpr std::uint64_t body_limit_bytes = 104857600;

}  // namespace tarnwick::http
