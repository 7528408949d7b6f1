/*
 * Finds the row for a path and method, trying mounts first, whatever the method, and then exact
 * API paths below the prefix.
 */
#include "api/routes.hpp"

namespace tarnwick::api {

RouteMatch match_route(std::span<const Route> routes, std::string_view path, http::bhttp::verb method) {
  using http::bhttp::verb;
  RouteMatch match;
  for (const Route& route : routes) {
    // A mount at "/files" takes "/files/a" but not "/filesystem"; the index is in range because an
    // equal path has already matched.
    if (route.mount && (path == route.path || (path.starts_with(route.path) && path[route.path.size()] == '/'))) {
      match.route = &route;
      match.path_known = true;
      return match;
    }
  }
  if (!path.starts_with(api_prefix)) return match;
  const std::string_view rest = path.substr(api_prefix.size());
  // Runs on after a match to collect the methods: a GET row then a POST row give "GET,HEAD,POST".
  for (const Route& route : routes) {
    if (route.mount || route.path != rest) continue;
    match.path_known = true;
    const bool head_on_get = method == verb::head && route.method == verb::get;
    if (!match.route && (route.method == method || head_on_get)) match.route = &route;
    if (!match.allow.empty()) match.allow += ',';
    match.allow += http::bhttp::to_string(route.method);
    if (route.method == verb::get) match.allow += ",HEAD";
  }
  return match;
}

}  // namespace tarnwick::api
