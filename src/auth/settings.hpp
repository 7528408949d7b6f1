#pragma once
// The sessions feature's settings: the one administrator account and the
// tokens and cookie it signs in with.

#include <cstdint>
#include <string>

#include "host/setting_row.hpp"

namespace tarnwick::auth {

struct AuthSettings {
  std::string admin_username;  // trimmed, never empty
  std::string admin_password;  // at least 8 bytes
  bool admin_password_short = false;  // 8..19 bytes: warned about, still accepted
  bool auth_cookie_secure = false;
  std::int64_t access_token_ttl_seconds = 0;
};

// ADMIN_USERNAME and ADMIN_PASSWORD, then their checks: a missing password
// is reported before an empty user name. Logs the short-password warning.
SettingTable<AuthSettings> account_settings();

// AUTH_COOKIE_SECURE and ACCESS_TOKEN_TTL_SECONDS.
SettingTable<AuthSettings> session_settings();

}  // namespace tarnwick::auth
