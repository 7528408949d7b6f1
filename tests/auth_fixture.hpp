#pragma once
// What the session and identity tests share: a blocking SQL connection to the
// test database for arranging and inspecting token rows, the rows every test
// starts from, and the session requests sent through a real socket.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <libpq-fe.h>

#include "support/http_client.hpp"

namespace tarnwick::testing {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// One plain libpq connection, opened on first use (so a fixture holding one
// can still skip without a database); every statement runs on its own.
class Sql {
 public:
  explicit Sql(std::string url) : url_(std::move(url)) {}
  ~Sql() {
    if (conn_) PQfinish(conn_);
  }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Parameters travel as text and are typed by the statement.
  Rows rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(connection(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    const auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string message = PQresultErrorMessage(res);
      PQclear(res);
      throw std::runtime_error("test sql failed: " + message + " in " + sql);
    }
    Rows out;
    for (int r = 0; r < PQntuples(res); ++r) {
      auto& row = out.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c) {
        row.push_back(PQgetisnull(res, r, c) ? Cell{} : Cell{PQgetvalue(res, r, c)});
      }
    }
    PQclear(res);
    return out;
  }

  void exec(const std::string& sql, const std::vector<std::string>& params = {}) { rows(sql, params); }

  // The single value of a one-row, one-column answer.
  Cell value(const std::string& sql, const std::vector<std::string>& params = {}) {
    const Rows result = rows(sql, params);
    if (result.size() != 1 || result[0].size() != 1) throw std::runtime_error("test sql: not one value: " + sql);
    return result[0][0];
  }

  long count(const std::string& table) { return std::stol(*value("SELECT count(*) FROM " + table)); }

 private:
  PGconn* connection() {
    if (!conn_) {
      conn_ = PQconnectdb(url_.c_str());
      if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("test sql: ") + PQerrorMessage(conn_));
    }
    return conn_;
  }

  std::string url_;
  PGconn* conn_ = nullptr;
};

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
inline constexpr const char* auth_path = "/admin-api/system/auth/";

inline HttpAnswer must(std::optional<HttpAnswer> answer) {
  if (!answer) throw std::runtime_error("no answer from the server");
  return std::move(*answer);
}

inline std::string json_string(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

// Sign-in as `client_ip` (believed from the loopback peer via X-Forwarded-For).
inline HttpAnswer post_login(std::uint16_t port, const std::string& username, const std::string& password,
                             const std::string& client_ip = "203.0.113.10") {
  HttpRequest request;
  request.method = "POST";
  request.target = std::string(auth_path) + "login";
  request.headers = {{"Host", "a"}, {"Content-Type", "application/json"}, {"X-Forwarded-For", client_ip}};
  request.body = "{\"username\":" + json_string(username) + ",\"password\":" + json_string(password) + "}";
  return must(send(port, request));
}

// Any number of headers, sent in the given order.
inline HttpAnswer auth_request(std::uint16_t port, const std::string& method, const std::string& endpoint,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = method;
  request.target = std::string(auth_path) + endpoint;
  request.headers = {{"Host", "a"}};
  for (auto& header : headers) request.headers.push_back(std::move(header));
  return must(send(port, request));
}

inline HttpAnswer post_refresh(std::uint16_t port, const std::optional<std::string>& refresh) {
  if (!refresh) return auth_request(port, "POST", "refresh-token");
  return auth_request(port, "POST", "refresh-token", {{"Cookie", "tarnwick_refresh=" + *refresh}});
}

inline HttpAnswer get_user_info(std::uint16_t port, const std::string& access_token) {
  return auth_request(port, "GET", "get-user-info", {{"Authorization", "Bearer " + access_token}});
}

inline boost::json::object envelope(const HttpAnswer& answer) { return boost::json::parse(answer.body).as_object(); }

inline std::string error_body(int code, const std::string& msg) {
  return "{\"code\":" + std::to_string(code) + ",\"data\":null,\"msg\":" + json_string(msg) + "}";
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
