#include "host/routes.hpp"

#include <vector>

#include "catalogue/endpoints.hpp"

namespace tarnwick::http {

namespace {

using bhttp::verb;

// One line per route, in registration order.
const std::vector<Route> route_table = {
    {verb::get, "/admin/app/get-all", BodyKind::none, &catalogue::app_get_all},
    {verb::get, "/admin/app/list", BodyKind::none, &catalogue::app_list},
    {verb::get, "/admin/app/page", BodyKind::none, &catalogue::app_page},
    {verb::get, "/admin/app/get-app-details", BodyKind::none, &catalogue::app_details},
    {verb::post, "/admin/app/create", BodyKind::json, &catalogue::app_create},
    {verb::put, "/admin/app/update", BodyKind::json, &catalogue::app_update},
    {verb::delete_, "/admin/app/delete", BodyKind::none, &catalogue::app_delete},
    {verb::get, "/admin/app-category/list-all", BodyKind::none, &catalogue::categories},
    {verb::post, "/admin/app-info/create", BodyKind::json, &catalogue::app_info_create},
};

}  // namespace

std::span<const Route> api_routes() { return route_table; }

RouteMatch match_route(std::string_view path, bhttp::verb method) {
  RouteMatch match;
  if (!path.starts_with(api_prefix)) return match;
  const std::string_view rest = path.substr(api_prefix.size());
  for (const Route& route : api_routes()) {
    if (route.path != rest) continue;
    match.path_known = true;
    const bool head_on_get = method == verb::head && route.method == verb::get;
    if (!match.route && (route.method == method || head_on_get)) match.route = &route;
    if (!match.allow.empty()) match.allow += ',';
    match.allow += bhttp::to_string(route.method);
    if (route.method == verb::get) match.allow += ",HEAD";
  }
  return match;
}

}  // namespace tarnwick::http
