/*
 * Reads the required id through QueryFields, whose finish() yields either the filled query or the
 * rejection.
 */
#include "host/id_query.hpp"

#include "host/query_string.hpp"

namespace tarnwick::http {

std::expected<IdQuery, Response> read_id_query(const Request& request) {
  QueryFields fields(request.target());
  IdQuery query;
  query.id = fields.required_int64("id");
  return fields.finish(query, request.version());
}

}  // namespace tarnwick::http
