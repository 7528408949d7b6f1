#pragma once
// The typed body of the sign-in request. Unlike the free-form bodies, it is
// checked as a whole before the handler runs: a body that is not an object,
// a missing key or a value that is not a string is answered 422 in plain
// text. Other keys are ignored.

#include <expected>
#include <string>

#include "api/route_doc.hpp"
#include "host/exchange.hpp"
#include "host/json/document.hpp"

namespace tarnwick::auth {

struct LoginReq {
  std::string username;
  std::string password;

  // The JSON body reader's answers first (415, 413, 400), then 422.
  static constexpr http::BodyMode body = http::BodyMode::whole;
  static constexpr api::InputKind input_kind = api::InputKind::login_json;
  // A sign-in body is a name and a password: anything longer is refused
  // before it is buffered, with the general limit's answer.
  static constexpr std::uint64_t body_limit = 64 * 1024;
  static std::expected<LoginReq, http::Response> read(http::ReadRequest& request);
};

// The value, or the reader's description ("missing field `password` at line 1
// column 20").
std::expected<LoginReq, std::string> login_req_from_json(const json::Document& body);

}  // namespace tarnwick::auth
