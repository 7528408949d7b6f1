#pragma once
// The settings of the sessions feature, and its one piece of shared mutable
// state: the failed-login table.

#include <cstdint>
#include <memory>
#include <string>

#include "auth/login_attempts.hpp"

namespace tarnwick {
struct Settings;
}

namespace tarnwick::auth {

struct SessionConfig {
  std::string admin_username;  // the only account that signs in
  std::string admin_password;
  std::int64_t access_token_ttl_seconds = 900;
  bool auth_cookie_secure = true;
  std::shared_ptr<LoginAttempts> login_attempts = std::make_shared<LoginAttempts>();

  static SessionConfig from(const Settings& settings);
};

}  // namespace tarnwick::auth
