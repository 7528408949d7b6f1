#pragma once
// What the catalogue tests share: a blocking SQL connection for arranging and
// inspecting rows, signed-in callers made by inserting access-token rows, app
// rows with sensible defaults, and requests through a real socket.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace tarnwick::testing {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// One plain libpq connection; every statement runs on its own (autocommit).
class Sql {
 public:
  explicit Sql(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("test sql: ") + PQerrorMessage(conn_));
  }
  ~Sql() { PQfinish(conn_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Parameters travel as text (nullopt = NULL) and are typed by the statement.
  Rows rows(const std::string& sql, const std::vector<Cell>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* res =
        PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string message = PQresultErrorMessage(res);
      PQclear(res);
      throw std::runtime_error("test sql failed: " + message + " in " + sql);
    }
    Rows out;
    for (int r = 0; r < PQntuples(res); ++r) {
      auto& row = out.emplace_back();
      for (int c = 0; c < PQnfields(res); ++c)
        row.push_back(PQgetisnull(res, r, c) ? Cell{} : Cell{PQgetvalue(res, r, c)});
    }
    PQclear(res);
    return out;
  }

  void exec(const std::string& sql, const std::vector<Cell>& params = {}) { rows(sql, params); }

  Cell value(const std::string& sql, const std::vector<Cell>& params = {}) {
    const Rows result = rows(sql, params);
    if (result.size() != 1 || result[0].size() != 1) throw std::runtime_error("test sql: not one value: " + sql);
    return result[0][0];
  }

 private:
  PGconn* conn_;
};

// The administrator's bearer token, and one that expired a second ago.
inline const std::string admin_token = "0123456789abcdef0123456789abcdef";
inline const std::string expired_token(32, 'e');

// Empty catalogue, no favourites and exactly the two token rows above.
inline void reset_catalogue(Sql& sql) {
  sql.exec(
      "TRUNCATE zem_app, zem_app_info, zem_app_section, zem_screen, zem_app_category, zem_user_favorite_app, "
      "system_oauth2_access_token");
  const std::string insert_token =
      "INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, "
      "scopes, expires_time, create_time, update_time, creator, updater, deleted) VALUES ($1, $2, NULL, 1, 2, "
      "'default', '[]', (now() AT TIME ZONE 'UTC') + $3::interval, LOCALTIMESTAMP, LOCALTIMESTAMP, "
      "'fwap-drkacm-q8', 'fwap-drkacm-q8', 0)";
  sql.exec(insert_token, {"1", admin_token, "1 hour"});
  sql.exec(insert_token, {"2", expired_token, "-1 second"});
}

// One `zem_app` row; create_time is a fixed day plus `minute` minutes.
struct AppRow {
  std::int64_t id = 0;
  std::string name = "App";
  std::int64_t owner = 1;
  int status = 1;
  Cell platform = "iOS";
  Cell description;
  Cell category;          // app_category
  Cell category_ids;      // all_app_categories_ids, JSON text
  Cell documents = "[]";  // preview_screens and all_app_categories, JSON text
  Cell logo;
  int minute = 0;
  int deleted = 0;
};

inline void insert_app(Sql& sql, const AppRow& app) {
  const std::string owner = std::to_string(app.owner);
  sql.exec(
      "INSERT INTO zem_app (id, name, description, status, external_app_id, app_category, app_logo_url, "
      "platform, preview_screens, all_app_categories, all_app_categories_ids, user_id, create_time, update_time, "
      "creator, updater, deleted) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $9::jsonb, $10, $11, "
      "TIMESTAMP '2024-01-01' + make_interval(mins => $12::int), TIMESTAMP '2024-01-01', $13, $13, $14)",
      {std::to_string(app.id), app.name, app.description, std::to_string(app.status), "ext-" + std::to_string(app.id),
       app.category, app.logo, app.platform, app.documents, app.category_ids, owner, std::to_string(app.minute), owner,
       std::to_string(app.deleted)});
}

inline HttpAnswer must_answer(std::optional<HttpAnswer> answer) {
  if (!answer) throw std::runtime_error("no answer from the server");
  return std::move(*answer);
}

// A request under the API prefix, with the bearer token when one is given.
inline HttpAnswer call(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::optional<std::string>& token = std::nullopt,
                       const std::optional<std::string>& json_body = std::nullopt) {
  HttpRequest request;
  request.method = method;
  request.target = "/admin-api" + path;
  request.headers = {{"Host", "a"}};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *json_body;
  }
  return must_answer(send(port, request));
}

// The envelope of an answer, which must be one.
inline boost::json::object envelope(const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json") << answer.body;
  return boost::json::parse(answer.body).as_object();
}

// The `id` of every object in an array, in order.
inline std::vector<std::int64_t> ids_of(const boost::json::value& array) {
  std::vector<std::int64_t> ids;
  for (const auto& item : array.as_array()) ids.push_back(item.at("id").as_int64());
  return ids;
}

// Every object, at every depth, has its keys in ascending byte order
// (boost::json keeps the order of the text it parsed).
inline bool keys_ascend(const boost::json::value& value) {
  if (value.is_array()) return std::ranges::all_of(value.as_array(), keys_ascend);
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& member : value.as_object()) {
    const std::string key(member.key());
    if (!first && !(previous < key)) return false;
    if (!keys_ascend(member.value())) return false;
    previous = key;
    first = false;
  }
  return true;
}

inline std::string error_answer(int code, const std::string& msg) {
  return "{\"code\":" + std::to_string(code) + ",\"data\":null,\"msg\":\"" + msg + "\"}";
}

}  // namespace tarnwick::testing
