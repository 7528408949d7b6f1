#pragma once
// POST /system/auth/login: the administrator signs in with the user name and
// password of the settings (never the database) and receives a new session.
// Repeated failures from one client address are blocked for a while.

#include <boost/asio/awaitable.hpp>

#include "host/http_types.hpp"

namespace tarnwick::auth {

boost::asio::awaitable<http::Response> login(http::RequestContext& ctx);

}  // namespace tarnwick::auth
