#pragma once
// The catalogue's HTTP handlers: app listings, app details, categories and
// app maintenance. Each answers an envelope with status 200, or the plain-text
// rejection of its query string or JSON body.

#include <boost/asio/awaitable.hpp>

#include "host/http_types.hpp"

namespace tarnwick::catalogue {

using HandlerResult = boost::asio::awaitable<http::Response>;

// Listings (anonymous callers welcome): app_listing.cpp.
HandlerResult app_get_all(http::RequestContext& ctx);  // GET /admin/app/get-all
HandlerResult app_list(http::RequestContext& ctx);     // GET /admin/app/list
HandlerResult app_page(http::RequestContext& ctx);     // GET /admin/app/page

// One app's versions with their sections and screens: app_details.cpp.
HandlerResult app_details(http::RequestContext& ctx);  // GET /admin/app/get-app-details

// The category catalogue: categories.cpp.
HandlerResult categories(http::RequestContext& ctx);  // GET /admin/app-category/list-all

// Apps and versions changed by a signed-in caller: app_maintenance.cpp.
HandlerResult app_create(http::RequestContext& ctx);       // POST /admin/app/create
HandlerResult app_update(http::RequestContext& ctx);       // PUT /admin/app/update
HandlerResult app_delete(http::RequestContext& ctx);       // DELETE /admin/app/delete
HandlerResult app_info_create(http::RequestContext& ctx);  // POST /admin/app-info/create

}  // namespace tarnwick::catalogue
