#pragma once
// The JSON envelope {"code","data","msg"} of every handler answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/failure.hpp"
#include "host/http_types.hpp"

namespace tarnwick::api {

// What a handler answers: the envelope's fields, written by to_json.
struct Envelope {
  std::int32_t code = 0;
  std::string data = "null";  // JSON text, keys already in ascending byte order
  std::string msg;
  // A session answer: sent with this as its only Set-Cookie and with
  // "Cache-Control: no-store", so no cache keeps it.
  std::optional<std::string> set_cookie;

  static Envelope ok(std::string data_json = "null");
  // A failure whose text is made per answer (a wait in seconds); every fixed
  // one is an api::Failure answered with api::failed.
  static Envelope failure(std::int32_t code, std::string_view message);
  std::string to_json() const;
};

// What every API handler returns: the answer that goes into the envelope.
using Reply = boost::asio::awaitable<Envelope>;

}  // namespace tarnwick::api

namespace tarnwick {

// Status 200, "application/json", the compact envelope (and the session
// cookie, when there is one).
http::Response envelope_response(const api::Envelope& response);

// The standard text of a database failure.
inline constexpr std::string_view database_error_text = api::failures::database_error.msg;

}  // namespace tarnwick
