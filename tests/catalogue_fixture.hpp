#pragma once
// What the catalogue tests add to the shared API fixture: the token rows and
// empty tables every test starts from, app rows with sensible defaults, and
// checks of listed answers.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/api_fixture.hpp"

namespace tarnwick::testing {

// A bearer token that expired a second ago.
inline const std::string expired_token(32, 'e');

// Empty catalogue, no favourites and exactly two token rows: the
// administrator's and the expired one.
inline void reset_catalogue(Sql& sql) {
  sql.exec(
      "TRUNCATE zem_app, zem_app_info, zem_app_section, zem_screen, zem_app_category, zem_user_favorite_app, "
      "system_oauth2_access_token");
  insert_access_token(sql, {.id = 1, .token = admin_token});
  insert_access_token(sql, {.id = 2, .token = expired_token, .expires_in = "-1 second"});
}

// Every test starts from reset_catalogue; a suite's SetUpTestSuite opens the
// database, changes it as it needs, then starts the server.
class CatalogueTest : public ApiTest {
 protected:
  void arrange() override {
    reset_catalogue(sql());
  }
};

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

}  // namespace tarnwick::testing
