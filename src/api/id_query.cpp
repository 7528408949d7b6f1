/*
 * Reads the id from the request target first, so that finish can return either it or the 400.
 */
#include "api/id_query.hpp"

#include "host/query_string.hpp"

namespace tarnwick::api {

std::expected<IdQuery, http::Response> IdQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(IdQuery{.id = fields.required_int64(id_param.name)}, read.request.version());
}

}  // namespace tarnwick::api
