/*
 * Compares the request's origin with the configured list and writes the outcome into the answer's
 * headers; preflight() fills its own answer first, then uses decorate() for the same origin rule.
 */
#include "host/cors.hpp"

#include <algorithm>

namespace tarnwick::http {

void CorsPolicy::decorate(bhttp::fields& answer, const bhttp::fields& request) const {
  if (auto origin = request.find(bhttp::field::origin); origin != request.end()) {
    const auto value = origin->value();
    if (std::ranges::any_of(origins_, [&](const std::string& o) { return o == value; }))
      answer.set(bhttp::field::access_control_allow_origin, value);
  }
  answer.set(bhttp::field::access_control_allow_credentials, "true");
  // The headers depend on the request's origin, so a cache must keep answers apart by it; set()
  // replaces an earlier vary value.
  answer.set(bhttp::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response CorsPolicy::preflight(const Request& request) const {
  Response answer = empty_response(bhttp::status::ok, request.version());
  answer.set(bhttp::field::access_control_allow_methods, "GET,POST,PUT,DELETE,OPTIONS");
  answer.set(bhttp::field::access_control_allow_headers, "authorization,content-type,accept");
  decorate(answer, request);
  return answer;
}

}  // namespace tarnwick::http
