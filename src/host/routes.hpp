#pragma once
// The route table of the API: every route under "/admin-api", in the order
// they are registered, with the handler that answers it and the body it reads.

#include <span>
#include <string_view>

#include "host/http_types.hpp"

namespace tarnwick::http {

inline constexpr std::string_view api_prefix = "/admin-api";

// What the connection reads before the handler runs. Routes that read no
// body never buffer one, whatever its size.
enum class BodyKind { none, json, multipart };

struct Route {
  bhttp::verb method;
  std::string_view path;  // after api_prefix
  BodyKind body;
  Handler handler;
};

std::span<const Route> api_routes();

// Exact match on the whole path (prefix included); no trailing-slash
// tolerance, no case folding.
struct RouteMatch {
  const Route* route = nullptr;  // the route for this method, if any
  bool path_known = false;       // some route has this path
  std::string allow;             // methods of the path, for 405 answers
};
RouteMatch match_route(std::string_view path, bhttp::verb method);

}  // namespace tarnwick::http
