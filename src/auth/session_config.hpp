#pragma once
// The settings of the sessions feature, and its one piece of shared mutable
// state: the failed-login table.

#include <cstdint>
#include <memory>
#include <string>

#include "auth/login_attempts.hpp"
#include "auth/settings.hpp"

namespace tarnwick::auth {

// Built from the settings (from); their defaults are the rows' own.
struct SessionConfig {
  std::string admin_username;  // the only account that signs in
  std::string admin_password;
  std::int64_t access_token_ttl_seconds = 0;
  bool auth_cookie_secure = false;
  std::shared_ptr<LoginAttempts> login_attempts = std::make_shared<LoginAttempts>();

  static SessionConfig from(const AuthSettings& settings) {
    return SessionConfig{settings.admin_username, settings.admin_password, settings.access_token_ttl_seconds,
                         settings.auth_cookie_secure, std::make_shared<LoginAttempts>()};
  }
};

}  // namespace tarnwick::auth
