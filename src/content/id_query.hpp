#pragma once
// `IdQuery`: the query string "?id=<signed 64-bit decimal>" of the delete
// endpoints. A missing or malformed id is the query reader's 400.

#include <cstdint>
#include <expected>

#include "host/http_types.hpp"
#include "host/query_string.hpp"

namespace tarnwick::content {

struct IdQuery {
  std::int64_t id = 0;
};

inline std::expected<IdQuery, http::Response> read_id_query(const http::RequestContext& ctx) {
  http::QueryFields fields(ctx.request.target());
  return fields.finish(IdQuery{.id = fields.required_int64("id")}, ctx.request.version());
}

}  // namespace tarnwick::content
