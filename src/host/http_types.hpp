#pragma once
// The request and answer types of the HTTP layer, and the answers it builds
// itself.

#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

namespace tarnwick::http {

namespace bhttp = boost::beast::http;

// The request as read by the connection. `body()` holds the body only when the
// layer above asked for it (JSON and multipart routes); otherwise it is empty.
using Request = bhttp::request<bhttp::string_body>;
using RequestHead = bhttp::request_header<>;
using Response = bhttp::response<bhttp::string_body>;

// Building answers.
Response plain_text(bhttp::status status, std::string body, unsigned version = 11);
Response empty_response(bhttp::status status, unsigned version = 11);

// Largest body the connection buffers for the layer above.
inline constexpr std::uint64_t body_limit_bytes = 104857600;

}  // namespace tarnwick::http
