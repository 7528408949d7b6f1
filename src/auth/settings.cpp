/*
 * Reads and checks the administrator account, the cookie flag and the access-token lifetime. Each
 * row pairs a key and its documentation with a reader that stores the value in AuthSettings. The
 * account table also carries check_account, which looks at both account values together.
 */
#include "auth/settings.hpp"

#include "host/ascii.hpp"
#include "host/logging.hpp"
#include "host/trim.hpp"

namespace tarnwick::auth {
namespace {

using Result = std::expected<void, StartupError>;
using Text = std::optional<std::string_view>;

Result read_username(const SettingInfo&, Text text, AuthSettings& values) {
  // A name made only of whitespace becomes empty here, and check_account then refuses it.
  values.admin_username = trim::unicode_white_space(text.value_or(""));
  return {};
}

// Lengths are UTF-8 bytes. Checked only once both are read.
Result check_account(AuthSettings& values) {
  if (values.admin_username.empty()) return setting_failure("ADMIN_USERNAME must not be empty");
  if (values.admin_password.size() < 8) return setting_failure("ADMIN_PASSWORD must contain at least 8 characters");
  // A password of 7 bytes has already been refused; 8 to 19 bytes set the flag and log a warning,
  // and 20 or more pass silently.
  values.admin_password_short = values.admin_password.size() < 20;
  if (values.admin_password_short) log::warn("ADMIN_PASSWORD is shorter than the recommended 20 characters");
  return {};
}

// Any value but 0, false, no and off (any case, surrounding whitespace
// ignored) keeps the flag on.
Result read_cookie_secure(const SettingInfo&, Text text, AuthSettings& values) {
  // Trimming and lowering come first, so " OFF " compares as "off" and clears the flag, while an
  // unlisted word such as "disabled" leaves it on.
  const std::string lowered = ascii::lowered(trim::unicode_white_space(text.value_or("")));
  values.auth_cookie_secure = !(lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off");
  return {};
}

const SettingRow<AuthSettings> account_rows[] = {
    {{.key = "ADMIN_USERNAME",
      .default_value = "admin",
      .description = "the administrator's sign-in name (surrounding whitespace removed; must not be empty)",
      .owner = "auth"},
     &read_username},
    {{.key = "ADMIN_PASSWORD",
      .description = "the administrator's password; at least 8 bytes, a warning below 20",
      .owner = "auth",
      .required = true},
     &any_text<&AuthSettings::admin_password>},
};

// The defaults here are text and go through the same readers as configured values. The bounds 60
// and 3600 are repeated in the description, so change both together.
const SettingRow<AuthSettings> session_rows[] = {
    {{.key = "AUTH_COOKIE_SECURE",
      .default_value = "true",
      .description = "mark the refresh cookie Secure; 0, false, no, off (any case) turn it off",
      .owner = "auth"},
     &read_cookie_secure},
    {{.key = "ACCESS_TOKEN_TTL_SECONDS",
      .default_value = "900",
      .description = "access-token lifetime in seconds, 60 to 3600",
      .owner = "auth"},
     &seconds_between<&AuthSettings::access_token_ttl_seconds, 60, 3600>},
};

}  // namespace

SettingTable<AuthSettings> account_settings() { return {account_rows, &check_account}; }
// No check is attached, because neither value depends on the other.
SettingTable<AuthSettings> session_settings() { return {session_rows}; }

}  // namespace tarnwick::auth
