#pragma once
// What the section, screen and favourite tests add to the shared API
// fixture: one server for the test file with the administrator signed in,
// empty content tables before every test, and rows as the service's readers
// need them.

#include <cstdint>
#include <string>

#include "support/api_fixture.hpp"

namespace tarnwick::testing {

// The server and its database for one test file (a subclass calls
// open_suite from its SetUpTestSuite). Every test starts from empty catalogue
// tables and the administrator signed in.
class ContentTest : public ApiTest {
 protected:
  static void open_suite(const char* database) {
    open_database(database);
    if (!database_url()) return;
    insert_access_token(sql(), {.id = 1, .token = admin_token});
    start_server();
  }

  void arrange() override {
    sql().exec(
        "TRUNCATE zem_app, zem_app_info, zem_app_section, zem_screen, zem_app_category, zem_user_favorite_app, "
        "zem_user_favorite_app_section");
  }

  // Rows as the service's readers need them; ids are the caller's choice.
  static void add_app(std::int64_t id, const std::string& name, const std::string& platform, int deleted = 0) {
    sql().exec("INSERT INTO zem_app (id,name,status,external_app_id,platform,user_id,create_time,update_time,creator,"
               "updater,deleted) VALUES (" +
               std::to_string(id) + ",'" + name + "',1,'ext-" + std::to_string(id) + "','" + platform +
               "',1,'2024-01-01','2024-01-01','1','1'," + std::to_string(deleted) + ")");
  }
  static void add_version(std::int64_t id, std::int64_t app_id, int deleted = 0) {
    sql().exec("INSERT INTO zem_app_info (id,app_name,platform,external_app_id,external_version_id,app_id,"
               "create_time,update_time,creator,updater,deleted) VALUES (" +
               std::to_string(id) + ",'app','ios','ext','ver'," + std::to_string(app_id) +
               ",'2024-01-01','2024-01-01','',''," + std::to_string(deleted) + ")");
  }
  // `actions` is SQL (e.g. "NULL" or "'[\"Checkout\"]'").
  static void add_section(std::int64_t id, std::int64_t version_id, const std::string& name, int orders = 0,
                          int deleted = 0, const std::string& actions = "'[]'") {
    sql().exec("INSERT INTO zem_app_section (id,name,actions,orders,app_info_id,create_time,update_time,creator,"
               "updater,deleted) VALUES (" +
               std::to_string(id) + ",'" + name + "'," + actions + "," + std::to_string(orders) + "," +
               std::to_string(version_id) + ",'2024-01-01','2024-01-01','1','1'," + std::to_string(deleted) + ")");
  }
  // `patterns` and `elements` are SQL; `created` orders search hits.
  static void add_screen(std::int64_t id, std::int64_t section_id, int orders, int deleted = 0,
                         const std::string& patterns = "NULL", const std::string& elements = "NULL",
                         const std::string& created = "2024-01-01") {
    sql().exec("INSERT INTO zem_screen (id,app_section_id,orders,screen_id,screen_patterns,screen_elements,"
               "create_time,update_time,creator,updater,deleted) VALUES (" +
               std::to_string(id) + "," + std::to_string(section_id) + "," + std::to_string(orders) + ",'s-" +
               std::to_string(id) + "'," + patterns + "," + elements + ",'" + created + "','2024-01-01','1','1'," +
               std::to_string(deleted) + ")");
  }
};

}  // namespace tarnwick::testing
