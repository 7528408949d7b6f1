#pragma once
// The rest of a session's life after login: refreshing it (the refresh token
// rotates on every use), ending it, and reading the signed-in user's profile.

#include <boost/asio/awaitable.hpp>

#include "host/http_types.hpp"

namespace tarnwick::auth {

// POST /system/auth/refresh-token: the refresh cookie buys a new access token
// and is replaced by a new refresh token; the session's expiry never moves.
boost::asio::awaitable<http::Response> refresh_token(http::RequestContext& ctx);

// POST /system/auth/logout: revokes what the cookie and the bearer token name
// and clears the cookie. Never fails.
boost::asio::awaitable<http::Response> logout(http::RequestContext& ctx);

// GET /system/auth/get-user-info: the caller's profile.
boost::asio::awaitable<http::Response> user_info(http::RequestContext& ctx);

}  // namespace tarnwick::auth
