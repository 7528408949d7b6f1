#pragma once
// POST /system/auth/login: the administrator signs in with the user name and
// password of the settings (never the database) and receives a new session.
// Repeated failures from one client address are blocked for a while.

#include "api/context.hpp"
#include "auth/login_body.hpp"
#include "auth/session_config.hpp"

namespace tarnwick::auth {

api::Reply login(const SessionConfig& config, api::Context& ctx, const LoginReq& body, api::Anonymous);

}  // namespace tarnwick::auth
