#pragma once
// What the tests of the HTTP API share: a blocking SQL connection to arrange
// and inspect rows, callers signed in by access-token rows put there
// directly, requests under the API prefix through a real socket, and a
// fixture holding a fresh database (and, when the suite asks, the whole
// server over it) for one test suite.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/test_server.hpp"

typedef struct pg_conn PGconn;

namespace tarnwick::testing {

using Cell = std::optional<std::string>;  // nullopt: SQL NULL
using Rows = std::vector<std::vector<Cell>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One plain libpq connection; every statement runs on its own (autocommit).
// A failure throws std::runtime_error, which fails the test.
class Sql {
 public:
  explicit Sql(const std::string& url);
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Parameters travel as text and are typed by the statement. Without
  // parameters `sql` may hold several statements.
  Rows rows(const std::string& sql, const std::vector<Cell>& params = {});
  void exec(const std::string& sql, const std::vector<Cell>& params = {}) { rows(sql, params); }
  // The single value of a one-row, one-column answer.
  Cell value(const std::string& sql, const std::vector<Cell>& params = {});
  // The first column of every row, NULL as "NULL".
  std::vector<std::string> column(const std::string& sql, const std::vector<Cell>& params = {});
  // SELECT count(*) FROM `from_where` (a table, or a table and its condition).
  long count(const std::string& from_where);

 private:
  PGconn* conn_;
};

// The bearer token a request presents; nullopt sends no Authorization header.
using Bearer = std::optional<std::string>;
inline const Bearer anonymous;

// The administrator's bearer token, valid while the suite runs once
// insert_access_token has stored it.
inline const std::string admin_token = "0123456789abcdef0123456789abcdef";

// One row of system_oauth2_access_token as the sign-in would write it.
struct AccessTokenRow {
  std::int64_t id = 1;
  std::string token = admin_token;
  std::int64_t user_id = 1;
  // Added to the present moment on the UTC wall clock the service compares
  // expiries with ("1 hour", "-1 second"); nullopt stores a NULL expiry.
  Cell expires_in = "1 hour";
  int deleted = 0;
};
void insert_access_token(Sql& sql, const AccessTokenRow& row);

// An answer with its envelope parsed when it came as JSON.
struct ApiAnswer : HttpAnswer {
  boost::json::value json;  // null for any other content type

  std::int64_t code() const { return json.at("code").as_int64(); }
  std::string msg() const { return std::string(json.at("msg").as_string()); }
  const boost::json::value& data() const { return json.at("data"); }
  // The data exactly as sent (keys in byte order, compact).
  std::string data_text() const { return boost::json::serialize(data()); }
};

// The answer of a request the server had to answer.
HttpAnswer must(std::optional<HttpAnswer> answer);

// The "Authorization: Bearer …" header of `token`, or none.
Headers bearer(const Bearer& token);

// A request to "/admin-api" + `path`: "Host" first, then `headers` in order;
// a JSON body goes with "Content-Type: application/json".
ApiAnswer api_call(std::uint16_t port, const std::string& method, const std::string& path,
                   const Headers& headers = {}, const std::optional<std::string>& json_body = std::nullopt);

// `text` as a JSON string literal.
std::string json_string(const std::string& text);

// The envelope of a refusal: {"code":…,"data":null,"msg":…}.
std::string error_body(int code, const std::string& msg);

// The envelope of an answer, which must be one (status 200, JSON).
boost::json::object envelope(const HttpAnswer& answer);

// A fresh database for the test suite, and the server over it when the suite
// starts one. A suite's SetUpTestSuite calls open_database, arranges what it
// needs through sql(), then calls start_server if it wants the shared server.
// Without TEST_PG_URL_BASE nothing is opened and every test skips.
class ApiTest : public ::testing::Test {
 protected:
  static void open_database(const std::string& name);
  static void start_server(TestServerOptions options = {});  // its database_url is the suite's
  static void TearDownTestSuite();
  // Skips without a database; otherwise arranges what every test starts from.
  void SetUp() final;
  // A suite's starting rows; runs before each of its tests that has a database.
  virtual void arrange() {}

  // Unset when no database server is configured.
  static const std::optional<std::string>& database_url() { return database_url_; }
  static Sql& sql() { return *sql_; }
  static std::uint16_t port() { return server_->port(); }
  // The running server's database pool (null when it has none).
  static const std::shared_ptr<pg::Pool>& server_pool() { return server_->pool(); }

  // Requests to the suite's server, as the administrator unless told otherwise.
  static ApiAnswer call(const std::string& method, const std::string& path,
                        const std::optional<std::string>& json_body = std::nullopt, const Bearer& token = admin_token);
  static ApiAnswer get(const std::string& path, const Bearer& token = admin_token) {
    return call("GET", path, std::nullopt, token);
  }
  static ApiAnswer post(const std::string& path, const std::string& json_body, const Bearer& token = admin_token) {
    return call("POST", path, json_body, token);
  }
  static ApiAnswer put(const std::string& path, const std::string& json_body, const Bearer& token = admin_token) {
    return call("PUT", path, json_body, token);
  }
  static ApiAnswer del(const std::string& path, const Bearer& token = admin_token) {
    return call("DELETE", path, std::nullopt, token);
  }

 private:
  static inline std::optional<std::string> database_url_;
  static inline std::unique_ptr<Sql> sql_;
  static inline std::unique_ptr<TestServer> server_;
};

}  // namespace tarnwick::testing
