/*
 * Matches two fixed paths exactly, so "/health/" is not one of them, and answers by method alone;
 * the answer never looks at the path, so the caller has to check it first.
 */
#include "host/liveness.hpp"

namespace tarnwick::http {

bool is_liveness_path(std::string_view path) { return path == "/health" || path == "/doc.html"; }

Response liveness_answer(const Request& request) {
  const auto method = request.method();
  if (method == bhttp::verb::get || method == bhttp::verb::head) return health(request);
  Response answer = empty_response(bhttp::status::method_not_allowed, request.version());
  answer.set(bhttp::field::allow, "GET,HEAD");
  return answer;
}

Response health(const Request& request) { return plain_text(bhttp::status::ok, "ok", request.version()); }

}  // namespace tarnwick::http
