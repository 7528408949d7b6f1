/*
 * Runs SQL through libpq and HTTP requests through a real socket, and ties both to state shared by
 * a test suite. The suite opens its database first, then may start the server on it; without a
 * configured database both steps do nothing and SetUp skips each test. A request passes from
 * ApiTest::call through api_call, which adds the prefix and parses a JSON answer. SQL failures and
 * missing answers become exceptions.
 */
#include "support/api_fixture.hpp"

#include <stdexcept>

#include <libpq-fe.h>

#include "support/test_db.hpp"

namespace tarnwick::testing {

Sql::Sql(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it. The destructor
    // does not run when a constructor throws, so the connection is released here.
    const std::string message = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("test sql: " + message);
  }
  // An empty processor drops server notices, which libpq would otherwise print to stderr.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Sql::~Sql() { PQfinish(conn_); }

Rows Sql::rows(const std::string& sql, const std::vector<Cell>& params) {
  PGresult* res = nullptr;
  if (params.empty()) {
    res = PQexec(conn_, sql.c_str());
  } else {
    std::vector<const char*> values;
    // The pointers borrow from params, which outlives the call; a null pointer is how libpq
    // receives an SQL NULL.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                       0);
  }
  const auto status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    const std::string message = PQresultErrorMessage(res);
    PQclear(res);
    throw std::runtime_error("test sql failed: " + message + " in " + sql);
  }
  Rows out;
  for (int r = 0; r < PQntuples(res); ++r) {
    auto& row = out.emplace_back();
    for (int c = 0; c < PQnfields(res); ++c) {
      // PQgetvalue returns an empty string for NULL too, so PQgetisnull is needed to tell them
      // apart.
      row.push_back(PQgetisnull(res, r, c) ? Cell{} : Cell{PQgetvalue(res, r, c)});
    }
  }
  PQclear(res);
  return out;
}

Cell Sql::value(const std::string& sql, const std::vector<Cell>& params) {
  const Rows result = rows(sql, params);
  if (result.size() != 1 || result[0].size() != 1) throw std::runtime_error("test sql: not one value: " + sql);
  return result[0][0];
}

std::vector<std::string> Sql::column(const std::string& sql, const std::vector<Cell>& params) {
  std::vector<std::string> out;
  for (const auto& row : rows(sql, params)) out.push_back(row.at(0).value_or("NULL"));
  return out;
}

long Sql::count(const std::string& from_where) { return std::stol(*value("SELECT count(*) FROM " + from_where)); }

void insert_access_token(Sql& sql, const AccessTokenRow& row) {
  // A missing expires_in makes the whole sum NULL, which stores a token without an expiry.
  sql.exec(
      "INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, "
      "scopes, expires_time, create_time, update_time, creator, updater, deleted) VALUES ($1, $2, NULL, $3, 2, "
      "'default', '[]', (now() AT TIME ZONE 'UTC') + $4::interval, LOCALTIMESTAMP, LOCALTIMESTAMP, "
      "'fwap-drkacm-q8', 'fwap-drkacm-q8', $5)",
      {std::to_string(row.id), row.token, std::to_string(row.user_id), row.expires_in, std::to_string(row.deleted)});
}

HttpAnswer must(std::optional<HttpAnswer> answer) {
  if (!answer) throw std::runtime_error("no answer from the server");
  return std::move(*answer);
}

Headers bearer(const Bearer& token) {
  if (!token) return {};
  return {{"Authorization", "Bearer " + *token}};
}

ApiAnswer api_call(std::uint16_t port, const std::string& method, const std::string& path, const Headers& headers,
                   const std::optional<std::string>& json_body) {
  HttpRequest request;
  request.method = method;
  request.target = "/admin-api" + path;
  request.headers = {{"Host", "a"}};
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *json_body;
  }
  ApiAnswer answer{must(send(port, request)), {}};
  // The comparison is exact: a content type with a charset would leave json null.
  if (answer.header("content-type") == "application/json") answer.json = boost::json::parse(answer.body);
  return answer;
}

std::string json_string(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

std::string error_body(int code, const std::string& msg) {
  return "{\"code\":" + std::to_string(code) + ",\"data\":null,\"msg\":" + json_string(msg) + "}";
}

boost::json::object envelope(const HttpAnswer& answer) {
  // These checks record a failure and continue; a body that is no JSON object then throws.
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json") << answer.body;
  return boost::json::parse(answer.body).as_object();
}

void ApiTest::open_database(const std::string& name) {
  if (pg_url_base().empty()) return;
  database_url_ = fresh_database(name);
  sql_ = std::make_unique<Sql>(*database_url_);
}

void ApiTest::start_server(TestServerOptions options) {
  if (!database_url_) return;
  options.database_url = database_url_;
  server_ = std::make_unique<TestServer>(std::move(options));
}

// The server goes first, while its database connection settings still apply. Clearing the statics
// lets the next suite in this process start unset.
void ApiTest::TearDownTestSuite() {
  server_.reset();
  sql_.reset();
  database_url_.reset();
}

void ApiTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so arrange does not run without a database.
  if (!database_url_) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
  arrange();
}

ApiAnswer ApiTest::call(const std::string& method, const std::string& path, const std::optional<std::string>& json_body,
                        const Bearer& token) {
  return api_call(port(), method, path, bearer(token), json_body);
}

}  // namespace tarnwick::testing
