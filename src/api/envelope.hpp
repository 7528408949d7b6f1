#pragma once
// The JSON envelope {"code","data","msg"} of every handler answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/failure.hpp"
#include "host/http_types.hpp"

namespace tarnwick {

struct ApiResponse {
  std::int32_t code = 0;
  std::string data = "null";  // JSON text, keys already in ascending byte order
  std::string msg;
  // A session answer: sent with this as its only Set-Cookie and with
  // "Cache-Control: no-store", so no cache keeps it.
  std::optional<std::string> set_cookie;

  static ApiResponse ok(std::string data_json = "null");
  std::string to_json() const;
};

// A failure whose text is made per answer (a wait in seconds); every fixed
// one is an api::Failure answered with api::failed.
ApiResponse api_error(std::int32_t code, std::string_view message);

namespace api {
// What every API handler returns: the answer that goes into the envelope.
using Reply = boost::asio::awaitable<ApiResponse>;
}  // namespace api

// Status 200, "application/json", the compact envelope (and the session
// cookie, when there is one).
http::Response envelope_response(const ApiResponse& response);

// The standard text of a database failure.
inline constexpr std::string_view database_error_text = api::failures::database_error.msg;

}  // namespace tarnwick
