// The benchmark's pgbench references must run the service's own statements.
// The service answers every benchmarked request once over a pool of one
// connection; whatever it prepared there, plus the statements the screen
// search runs unprepared, is the set each statement of bench/pgbench/*.sql
// must belong to. Parameters are compared by position only: "$3" in the
// service's text and ":name" in a pgbench script both read as "?".

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "content/screen_search.hpp"
#include "content_fixture.hpp"
#include "host/pg/pool.hpp"
#include "support/run_async.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// "$12" and ":name" (not "::type") become "?".
std::string with_anonymous_parameters(std::string_view sql) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    const bool identifier_follows =
        i + 1 < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_');
    if (c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      while (i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) ++i;
      out += '?';
    } else if (c == ':' && identifier_follows && (i == 0 || sql[i - 1] != ':')) {
      while (i + 1 < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) ++i;
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// The SQL statements of a pgbench script: meta-commands and comments are
// skipped, a statement runs to the ";" that ends a line, and a PREPARE keeps
// only the statement it prepares. Transaction control, EXECUTE and the
// script's own set_config calls are not the service's.
std::vector<std::string> script_statements(const fs::path& script) {
  std::ifstream in(script);
  std::vector<std::string> statements;
  std::string line;
  std::string pending;
  while (std::getline(in, line)) {
    if (pending.empty() && (line.starts_with("\\") || line.starts_with("--") || line.empty())) continue;
    pending += pending.empty() ? line : "\n" + line;
    if (!line.ends_with(";")) continue;
    std::string statement = pending.substr(0, pending.size() - 1);
    pending.clear();
    if (statement.starts_with("PREPARE ")) statement = statement.substr(statement.find(" AS ") + 4);
    if (statement == "BEGIN" || statement == "COMMIT" || statement.starts_with("EXECUTE ") ||
        statement.starts_with("SELECT set_config(")) {
      continue;
    }
    statements.push_back(statement);
  }
  return statements;
}

class BenchStatements : public ContentTest {
 protected:
  static void SetUpTestSuite() {
    open_database("bench_statements");
    if (!database_url()) return;
    insert_access_token(sql(), {.id = 1, .token = admin_token});
    fs::create_directories(storage());
    start_server({.max_connections = 1, .adjust = [](TestServerConfig& config) {
                    config.storage.file_storage_dir = storage();
                  }});
  }

  static void TearDownTestSuite() {
    ContentTest::TearDownTestSuite();
    fs::remove_all(storage());
  }

  static fs::path storage() {
    return fs::temp_directory_path() / ("bench-statements-" + std::to_string(::getpid()));
  }
};

TEST_F(BenchStatements, PgbenchScriptsRunTheServicesStatements) {
  add_app(10, "Bench", "ios");
  add_version(20, 10);
  add_section(30, 20, "Flow");
  add_screen(40, 30, 0);
  sql().exec("INSERT INTO zem_app_category (id, display_name, deleted) VALUES (5,'Login',0)");

  // One request of every benchmarked scenario.
  EXPECT_EQ(get("/system/auth/get-user-info").code(), 0);
  EXPECT_EQ(get("/admin/app/page", anonymous).code(), 0);
  EXPECT_EQ(get("/admin/app/page?name=Ben", anonymous).code(), 0);
  EXPECT_EQ(get("/admin/app/get-app-details?appId=10", anonymous).code(), 0);
  EXPECT_EQ(get("/admin/app-category/list-all", anonymous).code(), 0);
  EXPECT_EQ(get("/admin/screen/page?categoryId=5", anonymous).code(), 0);
  EXPECT_EQ(post("/admin/screen/create", R"({"appSectionId":30,"orders":0,"screenUrl":"u"})").code(), 0);
  const ApiAnswer login = post("/system/auth/login",
                               R"({"username":"admin","password":"correct-horse-battery-staple"})", anonymous);
  EXPECT_EQ(login.code(), 0) << login.body;
  HttpRequest upload{.method = "POST",
                     .target = "/admin-api/infra/file/upload-url",
                     .body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nx\r\n--b--\r\n"};
  upload.headers = {{"Content-Type", "multipart/form-data; boundary=b"}, {"Authorization", "Bearer " + admin_token}};
  const HttpAnswer uploaded = must(send(port(), upload));
  EXPECT_NE(uploaded.body.find("\"code\":0"), std::string::npos) << uploaded.body;

  // What the service prepared on its one connection, and what it runs
  // unprepared.
  std::shared_ptr<pg::Pool> pool = server_pool();
  auto prepared = run_async([&pool](boost::asio::any_io_executor) -> boost::asio::awaitable<std::vector<std::string>> {
    const pg::Params none;
    auto result = co_await pool->query("SELECT statement FROM pg_prepared_statements", none);
    std::vector<std::string> texts;
    if (result)
      for (int row = 0; row < result->rows(); ++row) texts.emplace_back(result->text(row, 0));
    co_return texts;
  });
  std::set<std::string> service;
  for (const std::string& text : prepared) service.insert(with_anonymous_parameters(text));
  service.insert(with_anonymous_parameters(content::screen_search_count_sql));
  service.insert(with_anonymous_parameters(content::screen_search_by_section_count_sql));
  service.insert(with_anonymous_parameters(content::screen_search_page_sql));

  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(TARNWICK_SOURCE_DIR) / "bench" / "pgbench")) {
    if (entry.path().extension() != ".sql") continue;
    for (const std::string& statement : script_statements(entry.path())) {
      ++checked;
      EXPECT_TRUE(service.contains(with_anonymous_parameters(statement)))
          << entry.path().filename() << " runs a statement the service does not:\n" << statement;
    }
  }
  EXPECT_GE(checked, 15);
}

}  // namespace
}  // namespace tarnwick::testing
