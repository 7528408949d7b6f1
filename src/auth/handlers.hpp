#pragma once
// A session's life: signing in, refreshing it (the refresh token rotates on
// every use), ending it, and reading the signed-in user's profile.

#include "api/context.hpp"
#include "auth/login_body.hpp"
#include "auth/session_config.hpp"

namespace tarnwick::auth {

// POST /system/auth/login: the administrator signs in with the user name and
// password of the settings (never the database) and receives a new session.
// Repeated failures from one client address are blocked for a while.
api::Reply login(const SessionConfig& config, api::Context& ctx, const LoginReq& body, api::Anonymous);

// POST /system/auth/refresh-token: the refresh cookie buys a new access token
// and is replaced by a new refresh token; the session's expiry never moves.
api::Reply refresh_token(const SessionConfig& config, api::Context& ctx, const api::NoInput&, api::Anonymous);

// POST /system/auth/logout: revokes what the cookie and the bearer token name
// and clears the cookie. Never fails.
api::Reply logout(const SessionConfig& config, api::Context& ctx, const api::NoInput&, api::Anonymous);

// GET /system/auth/get-user-info: the caller's profile. It is read in the
// token lookup's round trip: only the administrator signs in, so whose
// profile it is is known beforehand.
struct ProfileRead {
  static constexpr std::string_view sql =
      "SELECT nickname,email,mobile,avatar FROM system_users WHERE id=$1 AND deleted=0";
  static pg::Params params();
};
api::Reply user_info(const SessionConfig& config, api::Context& ctx, const api::NoInput&,
                     api::SignedInWith<ProfileRead> caller);

}  // namespace tarnwick::auth
