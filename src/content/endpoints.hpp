#pragma once
// The endpoints of sections, screens and favourites. Every one answers an
// envelope with status 200; all but the screen search need a signed-in caller.

#include <boost/asio/awaitable.hpp>

#include "host/http_types.hpp"

namespace tarnwick::content {

// POST /admin/app-section/create: a section with its whole subtree, found or
// inserted by name, in one transaction.
boost::asio::awaitable<http::Response> section_create(http::RequestContext& ctx);
// PUT /admin/app-section/update: changes the fields the body gives.
boost::asio::awaitable<http::Response> section_update(http::RequestContext& ctx);
// DELETE /admin/app-section/delete?id=…: soft deletion of that row alone.
boost::asio::awaitable<http::Response> section_delete(http::RequestContext& ctx);

// GET /admin/app-section/get-favorite: the caller's favourite sections, paged.
boost::asio::awaitable<http::Response> favorite_sections(http::RequestContext& ctx);
// POST /admin/favorite/create-app-favorite: adds or removes a favourite app.
boost::asio::awaitable<http::Response> favorite_app(http::RequestContext& ctx);
// POST /admin/favorite-section/create: adds or removes a favourite section.
boost::asio::awaitable<http::Response> favorite_section(http::RequestContext& ctx);

// GET /admin/screen/page: screens of every live app by platform, app name
// and category label, with their apps.
boost::asio::awaitable<http::Response> screen_page(http::RequestContext& ctx);
// POST /admin/screen/create: inserts a screen at a position of its section.
boost::asio::awaitable<http::Response> screen_create(http::RequestContext& ctx);
// PUT /admin/screen/update: changes the fields the body gives and echoes it.
boost::asio::awaitable<http::Response> screen_update(http::RequestContext& ctx);
// DELETE /admin/screen/delete?id=…: soft deletion; other positions stay.
boost::asio::awaitable<http::Response> screen_delete(http::RequestContext& ctx);

}  // namespace tarnwick::content
