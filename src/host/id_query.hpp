#pragma once
// `IdQuery`: the query string of the endpoints that act on one row named by
// "id", a required signed 64-bit decimal. A missing or malformed id is the
// query-string reader's 400, answered before the caller is identified, so an
// unreadable query string is rejected even for an anonymous caller.

#include <cstdint>
#include <expected>

#include "host/http_types.hpp"

namespace tarnwick::http {

struct IdQuery {
  std::int64_t id = 0;
};

std::expected<IdQuery, Response> read_id_query(const Request& request);

}  // namespace tarnwick::http
