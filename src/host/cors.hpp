#pragma once
// Cross-origin headers for the browser front end. Origins match exactly
// (an entry "*" is an origin like any other, never a wildcard), and
// credentials are allowed on every answer that passes this layer.

#include <string>
#include <vector>

#include "host/http_types.hpp"

namespace tarnwick::http {

class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  // Adds the credentials header, `vary`, and the allowed origin when the
  // request's origin is on the list.
  void decorate(bhttp::fields& answer, const bhttp::fields& request) const;
  // Every OPTIONS request is a preflight: 200, empty body, the allowed methods
  // and headers plus what decorate() adds.
  Response preflight(const Request& request) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace tarnwick::http
