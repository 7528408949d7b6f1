#pragma once
// `IdQuery`: the query string of the endpoints that act on one row named by
// "id", a required signed 64-bit decimal. A missing or malformed id is the
// query-string reader's 400, answered before the caller is identified, so an
// unreadable query string is rejected even for an anonymous caller.

#include <cstdint>
#include <expected>

#include "api/route_doc.hpp"
#include "host/exchange.hpp"

namespace tarnwick::api {

struct IdQuery {
  std::int64_t id = 0;

  static constexpr QueryParam id_param{.name = "id", .type = QueryType::int64, .required = true, .shared = "Id"};
  static constexpr QueryParam query_params[] = {id_param};

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<IdQuery, http::Response> read(const http::ReadRequest& request);
};

}  // namespace tarnwick::api
