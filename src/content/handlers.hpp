#pragma once
// The handlers of sections, screens and favourites. The route table
// (src/route_table.cpp) names each one; the pipeline reads its input and
// identifies its caller first. All but the screen search need a signed-in
// caller.

#include "api/context.hpp"
#include "api/id_query.hpp"
#include "api/json_body.hpp"
#include "api/paging.hpp"
#include "content/content_config.hpp"
#include "content/screen_search.hpp"
#include "host/json/document.hpp"

namespace tarnwick::content {

using api::Context;
using api::SignedIn;

// POST /admin/app-section/create: a section with its whole subtree, found or
// inserted by name, in one transaction.
api::Reply section_create(Context& ctx, const json::Document& body, SignedIn caller);
// PUT /admin/app-section/update: changes the fields the body gives.
api::Reply section_update(Context& ctx, const json::Document& body, SignedIn caller);
// DELETE /admin/app-section/delete?id=…: soft deletion of that row alone.
api::Reply section_delete(Context& ctx, const api::IdQuery& query, SignedIn caller);

// `/admin/app-section/get-favorite`: the paging keys alone.
struct FavoritePageQuery {
  api::PageParams paging;  // `pageNo`, `pageSize`

  static constexpr api::QueryParam query_params[] = {api::page_no_param, api::page_size_param};

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<FavoritePageQuery, http::Response> read(const http::ReadRequest& request);
};

// GET /admin/app-section/get-favorite: the caller's favourite sections, paged.
api::Reply favorite_sections(Context& ctx, const FavoritePageQuery& query, SignedIn caller);
// POST /admin/favorite/create-app-favorite: adds or removes a favourite app.
api::Reply favorite_app(Context& ctx, const json::Document& body, SignedIn caller);
// POST /admin/favorite-section/create: adds or removes a favourite section.
api::Reply favorite_section(Context& ctx, const json::Document& body, SignedIn caller);

// GET /admin/screen/page: screens of every live app by platform, app name
// and category label, with their apps.
api::Reply screen_page(const ContentConfig& config, Context& ctx, const ScreenPageQuery& query, api::Anonymous);
// POST /admin/screen/create: inserts a screen at a position of its section.
api::Reply screen_create(Context& ctx, const json::Document& body, SignedIn caller);
// PUT /admin/screen/update: changes the fields the body gives and echoes it.
api::Reply screen_update(Context& ctx, const json::Document& body, SignedIn caller);
// DELETE /admin/screen/delete?id=…: soft deletion; other positions stay.
api::Reply screen_delete(Context& ctx, const api::IdQuery& query, SignedIn caller);

}  // namespace tarnwick::content
