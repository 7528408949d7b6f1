#pragma once
// What the section, screen and favourite tests share: the whole server over a
// fresh test database, a signed-in administrator (an access-token row put
// there directly), a blocking SQL connection to arrange and inspect rows, and
// envelope requests through a real socket.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/http_client.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// One plain libpq connection; every statement runs on its own.
class Sql {
 public:
  explicit Sql(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("test sql: ") + PQerrorMessage(conn_));
  }
  ~Sql() { PQfinish(conn_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  Rows rows(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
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
  void exec(const std::string& sql) { rows(sql); }
  Cell value(const std::string& sql) {
    const Rows result = rows(sql);
    if (result.size() != 1 || result[0].size() != 1) throw std::runtime_error("test sql: not one value: " + sql);
    return result[0][0];
  }
  // The first column of every row, NULL as "NULL".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : rows(sql)) out.push_back(row.at(0).value_or("NULL"));
    return out;
  }
  long count(const std::string& from_where) { return std::stol(*value("SELECT count(*) FROM " + from_where)); }

 private:
  PGconn* conn_;
};

inline constexpr const char* admin_token = "c0ffee00c0ffee00c0ffee00c0ffee00";

// An envelope answer: the HTTP status, the raw body and, for JSON bodies, the
// parsed envelope.
struct Answer {
  unsigned status = 0;
  std::string body;
  boost::json::value json;

  std::int64_t code() const { return json.at("code").as_int64(); }
  std::string msg() const { return std::string(json.at("msg").as_string()); }
  const boost::json::value& data() const { return json.at("data"); }
  // The data exactly as sent (keys in byte order, compact).
  std::string data_text() const { return boost::json::serialize(data()); }
};

// The server and its database for one test file (a subclass calls
// open_suite from its SetUpTestSuite). Every test starts from empty catalogue
// tables and the administrator signed in.
class ContentTest : public ::testing::Test {
 protected:
  static void open_suite(const char* database) {
    if (pg_url_base().empty()) return;
    url_ = new std::string(fresh_database(database));
    sql_ = new Sql(*url_);
    sql_->exec(
        "INSERT INTO system_oauth2_access_token (id,access_token,refresh_token,user_id,user_type,client_id,scopes,"
        "expires_time,create_time,update_time,creator,updater,deleted) VALUES (1,'" +
        std::string(admin_token) +
        "','r',1,2,'default','[]','2999-01-01',LOCALTIMESTAMP,LOCALTIMESTAMP,'fwap-drkacm-q8','fwap-drkacm-q8',0)");
    server_ = new TestServer(TestServerOptions{.database_url = *url_});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sql_;
    delete url_;
    server_ = nullptr;
    sql_ = nullptr;
    url_ = nullptr;
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
    sql_->exec(
        "TRUNCATE zem_app, zem_app_info, zem_app_section, zem_screen, zem_app_category, zem_user_favorite_app, "
        "zem_user_favorite_app_section");
  }

  static Sql& sql() { return *sql_; }

  // A request to the API; signed in unless `signed_in` is false. JSON bodies
  // go with "application/json".
  static Answer call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                     bool signed_in = true) {
    HttpRequest request;
    request.method = method;
    request.target = "/admin-api" + path;
    request.headers = {{"Host", "a"}};
    if (signed_in) request.headers.emplace_back("Authorization", std::string("Bearer ") + admin_token);
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = *body;
    }
    auto answer = send(server_->port(), request);
    if (!answer) throw std::runtime_error("no answer from the server");
    Answer out{answer->status, answer->body, {}};
    if (answer->header("content-type") == "application/json") out.json = boost::json::parse(answer->body);
    return out;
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

 private:
  static inline std::string* url_ = nullptr;
  static inline Sql* sql_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

}  // namespace tarnwick::testing
