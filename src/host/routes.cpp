/*
 * Holds the fixed list of API routes and finds the entry for a request. A lookup removes the
 * prefix, then walks the whole table once, both picking the route and gathering the methods its
 * path accepts, so a single pass serves a normal answer and a 405 alike. The result points into
 * the table, which is constant and lives until the program ends, so the pointer outlasts the
 * request.
 */
#include "host/routes.hpp"

#include <vector>

#include "auth/login.hpp"
#include "auth/session_endpoints.hpp"
#include "catalogue/endpoints.hpp"
#include "content/endpoints.hpp"
#include "storage/file_endpoints.hpp"

namespace tarnwick::http {

namespace {

using bhttp::verb;

// One line per route, in registration order.
const std::vector<Route> route_table = {
    {verb::post, "/system/auth/login", BodyKind::json, &auth::login},
    {verb::post, "/system/auth/refresh-token", BodyKind::none, &auth::refresh_token},
    {verb::post, "/system/auth/logout", BodyKind::none, &auth::logout},
    {verb::get, "/system/auth/get-user-info", BodyKind::none, &auth::user_info},
    {verb::get, "/admin/app/get-all", BodyKind::none, &catalogue::app_get_all},
    {verb::get, "/admin/app/list", BodyKind::none, &catalogue::app_list},
    {verb::get, "/admin/app/page", BodyKind::none, &catalogue::app_page},
    {verb::get, "/admin/app/get-app-details", BodyKind::none, &catalogue::app_details},
    {verb::post, "/admin/app/create", BodyKind::json, &catalogue::app_create},
    {verb::put, "/admin/app/update", BodyKind::json, &catalogue::app_update},
    {verb::delete_, "/admin/app/delete", BodyKind::none, &catalogue::app_delete},
    {verb::get, "/admin/app-category/list-all", BodyKind::none, &catalogue::categories},
    {verb::post, "/admin/app-info/create", BodyKind::json, &catalogue::app_info_create},
    {verb::post, "/admin/app-section/create", BodyKind::json, &content::section_create},
    {verb::put, "/admin/app-section/update", BodyKind::json, &content::section_update},
    {verb::delete_, "/admin/app-section/delete", BodyKind::none, &content::section_delete},
    {verb::get, "/admin/app-section/get-favorite", BodyKind::none, &content::favorite_sections},
    {verb::post, "/admin/favorite/create-app-favorite", BodyKind::json, &content::favorite_app},
    {verb::post, "/admin/favorite-section/create", BodyKind::json, &content::favorite_section},
    {verb::get, "/admin/screen/page", BodyKind::none, &content::screen_page},
    {verb::post, "/admin/screen/create", BodyKind::json, &content::screen_create},
    {verb::put, "/admin/screen/update", BodyKind::json, &content::screen_update},
    {verb::delete_, "/admin/screen/delete", BodyKind::none, &content::screen_delete},
    {verb::post, "/infra/file/upload-url", BodyKind::multipart, &storage::upload_url},
    {verb::delete_, "/infra/file/delete", BodyKind::none, &storage::delete_file},
};

}  // namespace

// A view of the table, not a copy. The table is filled during static initialisation, so this must
// not be called from another file's static initialiser.
std::span<const Route> api_routes() { return route_table; }

RouteMatch match_route(std::string_view path, bhttp::verb method) {
  RouteMatch match;
  if (!path.starts_with(api_prefix)) return match;
  // "/admin-api/admin/app/list" leaves "/admin/app/list". "/admin-apix" also gets this far but
  // leaves "x", which equals no entry, since each one begins with a slash.
  const std::string_view rest = path.substr(api_prefix.size());
  for (const Route& route : api_routes()) {
    if (route.path != rest) continue;
    match.path_known = true;
    // A HEAD request is answered by the GET route of the same path.
    const bool head_on_get = method == verb::head && route.method == verb::get;
    // The first fitting entry wins, but the loop goes on, because later entries for the path still
    // add to the allow list.
    if (!match.route && (route.method == method || head_on_get)) match.route = &route;
    if (!match.allow.empty()) match.allow += ',';
    match.allow += bhttp::to_string(route.method);
    // A path registered for GET alone therefore yields "GET,HEAD".
    if (route.method == verb::get) match.allow += ",HEAD";
  }
  return match;
}

}  // namespace tarnwick::http
