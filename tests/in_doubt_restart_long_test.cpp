// Creates under immediate stops of PostgreSQL: writers create apps and
// screens and upload files without pause while the server is stopped with
// "-m immediate" and started again, five times. Afterwards every answer is
// compared with the rows: no create answered as failed was saved (a phantom),
// none answered as done is missing (lost), and every file on disk has its
// record. Runs alone (it stops the server every other test uses).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto boundary = "----cycle-boundary";
constexpr int writers = 10;
constexpr int cycles = 5;

enum class Kind { app, screen, upload };

struct Answered {
  Kind kind;
  std::string key;  // the app's name, the screen's page_url, the file's name
  bool succeeded;
};

class InDoubtRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    if (!restart_configured()) GTEST_SKIP() << "TEST_PGDATA / TEST_PG_BIN not set";
    url_ = fresh_database("in_doubt_restart_test");
    sql_ = std::make_unique<Sql>(url_);
    // The throwaway cluster commits without waiting for the WAL; an
    // immediate stop would then lose commits that were answered.
    sql_->exec("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET synchronous_commit = on', current_database()); "
               "END $$");
    insert_access_token(*sql_, {.id = 1, .token = admin_token});
    for (int w = 0; w < writers; ++w) {
      sql_->exec("INSERT INTO zem_app_section (id,name,actions,orders,app_info_id,create_time,update_time,creator,"
                 "updater,deleted) VALUES (" +
                 std::to_string(10 + w) + ",'s','[]',0,100,NOW(),NOW(),'1','1',0)");
    }
    char pattern[] = "/tmp/in_doubt_cycle_XXXXXX";
    root_ = fs::path(::mkdtemp(pattern));
    TestServerOptions options;
    options.database_url = url_;
    options.max_connections = 8;
    options.adjust = [this](TestServerConfig& config) { config.storage.file_storage_dir = root_; };
    server_ = std::make_unique<TestServer>(std::move(options));
  }

  void TearDown() override {
    if (stopped_) EXPECT_TRUE(start_server());
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::optional<HttpAnswer> create(Kind kind, const std::string& key, int writer) {
    HttpRequest request{.method = "POST"};
    request.headers.emplace_back("Authorization", "Bearer " + admin_token);
    switch (kind) {
      case Kind::app:
        request.target = "/admin-api/admin/app/create";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = R"({"name":")" + key + R"(","platform":"ios"})";
        break;
      case Kind::screen:
        request.target = "/admin-api/admin/screen/create";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = R"({"appSectionId":)" + std::to_string(10 + writer) + R"(,"orders":0,"pageUrl":")" + key +
                       R"("})";
        break;
      case Kind::upload:
        request.target = "/admin-api/infra/file/upload-url";
        request.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + boundary);
        request.body = std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; " +
                       "filename=\"" + key + ".png\"\r\nContent-Type: image/png\r\n\r\ncontent of " + key +
                       "\r\n--" + boundary + "--\r\n";
        break;
    }
    return send(server_->port(), request);
  }

  static bool succeeded(const std::optional<HttpAnswer>& answer) {
    if (!answer || answer->status != 200) return false;
    const auto parsed = boost::json::parse(answer->body);
    return parsed.as_object().at("code").as_int64() == 0;
  }

  std::string url_;
  std::unique_ptr<Sql> sql_;
  fs::path root_;
  std::unique_ptr<TestServer> server_;
  bool stopped_ = false;
};

TEST_F(InDoubtRestart, ImmediateStopsUnderWritesLeaveNoPhantomsNoLostWritesAndNoStrayFiles) {
  std::atomic<bool> done = false;
  std::mutex mutex;
  std::vector<Answered> answered;
  std::vector<std::thread> threads;
  std::vector<long> down_ms;  // from the stop until the server accepts again
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !done; ++i) {
        const Kind kind = static_cast<Kind>(i % 3);
        const std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
        const bool ok = succeeded(create(kind, key, w));
        std::lock_guard lock(mutex);
        answered.push_back({kind, key, ok});
      }
    });
  }
  // The server stays up long enough between stops for the look-ups of the
  // last one to reach it (the pool's reconnect back-off included).
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::this_thread::sleep_for(2500ms);
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_server_immediately());
    stopped_ = true;
    ASSERT_TRUE(start_server());
    stopped_ = false;
    down_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            stopping).count());
  }
  std::this_thread::sleep_for(2s);
  done = true;
  for (auto& thread : threads) thread.join();
  sql_ = std::make_unique<Sql>(url_);  // the stops ended the first one

  const auto keys = [&](const std::string& sql) {
    const auto column = sql_->column(sql);
    return std::set<std::string>(column.begin(), column.end());
  };
  const std::set<std::string> apps = keys("SELECT name FROM zem_app");
  const std::set<std::string> screens = keys("SELECT page_url FROM zem_screen");
  const std::set<std::string> records = keys("SELECT name FROM infra_file WHERE deleted=0");
  const std::set<std::string> record_paths = keys("SELECT path FROM infra_file WHERE deleted=0");

  int successes = 0;
  int failures = 0;
  int phantoms = 0;
  int lost = 0;
  for (const Answered& a : answered) {
    const std::set<std::string>& rows = a.kind == Kind::app ? apps : a.kind == Kind::screen ? screens : records;
    const bool present = rows.contains(a.kind == Kind::upload ? a.key + ".png" : a.key);
    (a.succeeded ? successes : failures)++;
    if (!a.succeeded && present) {
      ++phantoms;
      ADD_FAILURE() << "answered as failed, but saved: " << a.key;
    }
    if (a.succeeded && !present) {
      ++lost;
      ADD_FAILURE() << "answered as done, but absent: " << a.key;
    }
  }
  int stray_files = 0;
  int missing_files = 0;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), root_).string();
    files.insert(relative);
    if (!record_paths.contains(relative)) {
      ++stray_files;
      ADD_FAILURE() << "file without a record: " << relative;
    }
  }
  for (const std::string& path : record_paths) {
    if (!files.contains(path)) {
      ++missing_files;
      ADD_FAILURE() << "record without its file: " << path;
    }
  }
  std::printf("%d immediate stops: %d creates answered done, %d answered failed; phantoms %d, lost %d, "
              "files without a record %d, records without a file %d\n",
              cycles, successes, failures, phantoms, lost, stray_files, missing_files);
  for (const long ms : down_ms) std::printf("server down for %ld ms\n", ms);
  EXPECT_GT(failures, 0) << "no create met a stop";
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace tarnwick::testing
