#pragma once
// The catalogue's handlers: app listings, app details, categories and app
// maintenance. The route table (src/route_table.cpp) names each one; the
// pipeline reads its input and identifies its caller first.

#include "api/context.hpp"
#include "api/id_query.hpp"
#include "api/json_body.hpp"
#include "catalogue/query_records.hpp"
#include "host/json/document.hpp"

namespace tarnwick::catalogue {

using api::Context;

// Listings (anonymous callers welcome): app_listing.cpp.
api::Reply app_get_all(Context& ctx, const api::NoInput&, api::OptionalCaller caller);  // GET /admin/app/get-all
api::Reply app_list(Context& ctx, const AppListQuery& query, api::OptionalCaller caller);  // GET /admin/app/list
api::Reply app_page(Context& ctx, const PageQuery& query, api::OptionalCaller caller);     // GET /admin/app/page

// One app's versions with their sections and screens: app_details.cpp.
// GET /admin/app/get-app-details
api::Reply app_details(Context& ctx, const AppDetailsQuery& query, api::Anonymous);

// The category catalogue: categories.cpp.
api::Reply categories(Context& ctx, const api::NoInput&, api::Anonymous);  // GET /admin/app-category/list-all

// Apps and versions changed by a signed-in caller: app_maintenance.cpp.
api::Reply app_create(Context& ctx, const json::Document& body, api::SignedIn caller);  // POST /admin/app/create
api::Reply app_update(Context& ctx, const json::Document& body, api::SignedIn caller);  // PUT /admin/app/update
api::Reply app_delete(Context& ctx, const api::IdQuery& query, api::SignedIn caller);   // DELETE /admin/app/delete
// POST /admin/app-info/create
api::Reply app_info_create(Context& ctx, const json::Document& body, api::SignedIn caller);

}  // namespace tarnwick::catalogue
