/*
 * Turns the loaded settings into the configuration that the auth routes are built with.
 */
#include "auth/session_config.hpp"

#include "host/settings.hpp"

namespace tarnwick::auth {

SessionConfig SessionConfig::from(const Settings& settings) {
  // The values are positional and must follow the member order of SessionConfig. Each call makes a
  // new failed-login table, which copies of the result share.
  return SessionConfig{settings.admin_username, settings.admin_password, settings.access_token_ttl_seconds,
                       settings.auth_cookie_secure, std::make_shared<LoginAttempts>()};
}

}  // namespace tarnwick::auth
