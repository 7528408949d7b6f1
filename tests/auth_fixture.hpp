#pragma once
// What the session and identity tests add to the shared API fixture: the
// rows every test starts from and the session requests sent through a real
// socket.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/api_fixture.hpp"

namespace tarnwick::testing {

// The administrator's row and the OAuth2 client with a 30-day refresh
// lifetime, and no token rows. A few NOT NULL columns are relaxed so tests
// can store the NULLs the service has to treat as unusable values.
inline void reset_auth_tables(Sql& sql) {
  sql.exec("ALTER TABLE system_oauth2_client ALTER COLUMN access_token_validity_seconds DROP NOT NULL");
  sql.exec("ALTER TABLE system_oauth2_refresh_token ALTER COLUMN expires_time DROP NOT NULL");
  sql.exec("ALTER TABLE system_oauth2_access_token ALTER COLUMN expires_time DROP NOT NULL");
  sql.exec("TRUNCATE system_users, system_oauth2_client, system_oauth2_refresh_token, system_oauth2_access_token");
  sql.exec(
      "INSERT INTO system_users (id, username, nickname, email, mobile, avatar, status, deleted) "
      "VALUES (1, 'admin', '管理员', 'admin@example.com', '13800000000', 'https://img.example/a.png', 0, 0)");
  sql.exec(
      "INSERT INTO system_oauth2_client (id, client_id, status, access_token_validity_seconds, "
      "refresh_token_validity_seconds, deleted) VALUES (1, 'default', 0, 1800, 2592000, 0)");
}

inline constexpr const char* admin_username = "admin";
inline constexpr const char* admin_password = "correct-horse-battery-staple";
inline constexpr const char* auth_endpoints = "/system/auth/";  // under the API prefix

// Sign-in as `client_ip` (believed from the loopback peer via X-Forwarded-For).
inline HttpAnswer post_login(std::uint16_t port, const std::string& username, const std::string& password,
                             const std::string& client_ip = "203.0.113.10") {
  return api_call(port, "POST", std::string(auth_endpoints) + "login", {{"X-Forwarded-For", client_ip}},
                  "{\"username\":" + json_string(username) + ",\"password\":" + json_string(password) + "}");
}

// Any number of headers, sent in the given order.
inline HttpAnswer auth_request(std::uint16_t port, const std::string& method, const std::string& endpoint,
                               const Headers& headers = {}) {
  return api_call(port, method, std::string(auth_endpoints) + endpoint, headers);
}

inline HttpAnswer post_refresh(std::uint16_t port, const std::optional<std::string>& refresh) {
  if (!refresh) return auth_request(port, "POST", "refresh-token");
  return auth_request(port, "POST", "refresh-token", {{"Cookie", "tarnwick_refresh=" + *refresh}});
}

inline HttpAnswer get_user_info(std::uint16_t port, const std::string& access_token) {
  return auth_request(port, "GET", "get-user-info", {{"Authorization", "Bearer " + access_token}});
}

// The pieces of a Set-Cookie value that sets the refresh cookie.
struct SetCookie {
  std::string token;
  long max_age = -1;
};
inline SetCookie parse_set_cookie(const std::string& value) {
  const std::string name = "tarnwick_refresh=";
  const std::string max_age = "; Max-Age=";
  SetCookie out;
  if (value.rfind(name, 0) != 0) return out;
  out.token = value.substr(name.size(), value.find(';') - name.size());
  const auto at = value.find(max_age);
  if (at != std::string::npos) out.max_age = std::stol(value.substr(at + max_age.size()));
  return out;
}

// A signed-in session as the front end holds it.
struct Session {
  std::string access_token;
  std::string refresh_token;
  long max_age = -1;
};
inline Session sign_in(std::uint16_t port, const std::string& client_ip = "203.0.113.10") {
  const HttpAnswer answer = post_login(port, admin_username, admin_password, client_ip);
  const auto body = envelope(answer);
  if (body.at("code").as_int64() != 0) throw std::runtime_error("sign-in failed: " + answer.body);
  const SetCookie cookie = parse_set_cookie(answer.header("set-cookie").value_or(""));
  return {std::string(body.at("data").at("accessToken").as_string()), cookie.token, cookie.max_age};
}

}  // namespace tarnwick::testing
