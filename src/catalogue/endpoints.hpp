#pragma once
// The catalogue's handlers: app listings, app details, categories and app
// maintenance. The route table (src/route_table.cpp) names each one; the
// pipeline reads its input and identifies its caller first.

#include <boost/asio/awaitable.hpp>

#include "api/context.hpp"
#include "api/id_query.hpp"
#include "api/json_body.hpp"
#include "catalogue/query_records.hpp"
#include "host/json/document.hpp"

namespace tarnwick::catalogue {

using Result = boost::asio::awaitable<ApiResponse>;
using api::Context;

// Listings (anonymous callers welcome): app_listing.cpp.
Result app_get_all(Context& ctx, const api::NoInput&, api::OptionalCaller caller);  // GET /admin/app/get-all
Result app_list(Context& ctx, const AppListQuery& query, api::OptionalCaller caller);  // GET /admin/app/list
Result app_page(Context& ctx, const PageQuery& query, api::OptionalCaller caller);     // GET /admin/app/page

// One app's versions with their sections and screens: app_details.cpp.
Result app_details(Context& ctx, const AppDetailsQuery& query, api::Anonymous);  // GET /admin/app/get-app-details

// The category catalogue: categories.cpp.
Result categories(Context& ctx, const api::NoInput&, api::Anonymous);  // GET /admin/app-category/list-all

// Apps and versions changed by a signed-in caller: app_maintenance.cpp.
Result app_create(Context& ctx, const json::Document& body, api::SignedIn caller);  // POST /admin/app/create
Result app_update(Context& ctx, const json::Document& body, api::SignedIn caller);  // PUT /admin/app/update
Result app_delete(Context& ctx, const api::IdQuery& query, api::SignedIn caller);   // DELETE /admin/app/delete
Result app_info_create(Context& ctx, const json::Document& body, api::SignedIn caller);  // POST /admin/app-info/create

}  // namespace tarnwick::catalogue
