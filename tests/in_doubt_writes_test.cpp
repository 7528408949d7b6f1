// Creates whose answer is lost on the way back: a proxy between the server's
// pool and PostgreSQL cuts the connection right after forwarding the
// statement that commits (the autocommit INSERT's Sync, or COMMIT), before
// the answer, or instead of forwarding it. The service looks the row up by
// its own id and answers what happened; a cut before the statement reached
// the server is answered as the failure it is. Uploads keep their file
// exactly when their record exists, or may.

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/pg/pool.hpp"
#include "support/api_fixture.hpp"
#include "support/cutting_proxy.hpp"
#include "support/http_client.hpp"
#include "support/run_async.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test runs against one shared database, one server and one upload directory, all created
// once for the suite. The server reaches PostgreSQL through the cutting proxy, while the tests'
// own SQL goes straight to the database, so stored rows can be checked whatever the proxy does. A
// test arms a cut, sends one create or upload, asserts that the cut really happened, and then
// compares the answer with the rows and files left behind. The last test leaves the server out and
// puts a connection pool of its own behind the same proxy, to check how each failure is
// classified.
constexpr auto boundary = "----in-doubt-boundary";

class InDoubtWrites : public ::testing::Test {
 protected:
  // Without a database URL this returns before creating anything, which leaves all the pointers
  // null; SetUp takes the null server_ as its sign to skip. The order matters: the proxy needs the
  // database URL, and the server's options need both the proxy and the upload directory.
  static void SetUpTestSuite() {
    if (pg_url_base().empty()) return;
    url_ = new std::string(fresh_database("in_doubt_writes_test"));
    sql_ = new Sql(*url_);
    insert_access_token(*sql_, {.id = 1, .token = admin_token});
    // This has to be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/in_doubt_test_XXXXXX";
    root_ = new fs::path(::mkdtemp(pattern));
    proxy_ = new CuttingProxy(*url_);
    TestServerOptions options;
    // Only the server gets the URL that leads through the proxy. sql_ was opened on the direct
    // URL, so the checks keep working while the proxy cuts or refuses connections.
    options.database_url = proxy_->url_through(*url_);
    options.adjust = [](TestServerConfig& config) { config.storage.file_storage_dir = *root_; };
    server_ = new TestServer(std::move(options));
  }

  // The server goes first because it holds connections through the proxy and writes into the
  // upload directory. After a skipped suite all pointers are null, which delete accepts.
  static void TearDownTestSuite() {
    delete server_;
    delete proxy_;
    delete sql_;
    // Unlike the deletes, this dereferences the pointer, so it needs the null check.
    if (root_) fs::remove_all(*root_);
    delete root_;
    delete url_;
  }

  // GTEST_SKIP returns from SetUp at once, so the dereferences below are reached only when the
  // suite was really set up.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    sql().exec("TRUNCATE zem_app, zem_app_info, zem_app_section, zem_screen, infra_file");
    // Empties the directory but keeps the directory itself, since the server was configured with
    // its path once for the whole suite.
    for (const auto& entry : fs::directory_iterator(*root_)) fs::remove_all(entry.path());
  }

  static Sql& sql() { return *sql_; }
  static CuttingProxy& proxy() { return *proxy_; }

  static ApiAnswer post(const std::string& path, const std::string& body) {
    return api_call(server_->port(), "POST", path, bearer(admin_token), body);
  }

  // Builds the multipart body by hand with a single part named "file". Name and content go in
  // unescaped, so a name must hold no quote and the content must not contain the boundary line.
  static ApiAnswer upload(const std::string& name, const std::string& content) {
    // In the body each delimiter is two dashes plus the boundary, and the last one has two more
    // dashes behind it. The Content-Type header carries the bare boundary, without those extra
    // dashes.
    const std::string body = std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; " +
                             "filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                             "\r\n--" + boundary + "--\r\n";
    HttpRequest request{.method = "POST", .target = "/admin-api/infra/file/upload-url", .body = body};
    request.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + boundary);
    request.headers.emplace_back("Authorization", "Bearer " + admin_token);
    ApiAnswer answer;
    // Assigns only the HttpAnswer part of the ApiAnswer; the json member is filled from the body
    // on the next line, where a body that is not JSON throws and so fails the test.
    static_cast<HttpAnswer&>(answer) = must(send(server_->port(), request));
    answer.json = boost::json::parse(answer.body);
    return answer;
  }

  // Paths are made relative to the upload root so that they can be compared directly with the path
  // column that live_record_paths reads.
  static std::set<std::string> files_on_disk() {
    std::set<std::string> files;
    // The walk is recursive, so files in subdirectories count too, while the directories
    // themselves are left out.
    for (const auto& entry : fs::recursive_directory_iterator(*root_))
      if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), *root_).string());
    return files;
  }
  static std::set<std::string> live_record_paths() {
    const auto paths = sql().column("SELECT path FROM infra_file WHERE deleted=0");
    return {paths.begin(), paths.end()};
  }

  // Waits until the server's pool reaches the database again (after a cut
  // that refused new connections, its reconnect back-off may still run).
  static void until_database_answers() {
    // At most 100 tries with 100 ms between them, so about 10 s of sleeping plus the time the
    // requests take.
    for (int i = 0; i < 100; ++i) {
      // The probe is a real create, so a successful one leaves a row in zem_app. A caller that
      // counts apps afterwards has to allow for it; the next SetUp truncates the table.
      const ApiAnswer answer = post("/admin/app/create", R"({"name":"probe )" + std::to_string(i) + R"(","platform":"p"})");
      if (answer.status == 200 && answer.code() == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    // FAIL returns from this helper only, not from the calling test, so a caller with further
    // steps would carry on.
    FAIL() << "the database did not come back";
  }

  static inline std::string* url_ = nullptr;
  static inline Sql* sql_ = nullptr;
  static inline fs::path* root_ = nullptr;
  static inline CuttingProxy* proxy_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

struct CutCase {
  const char* label;
  int nth;          // the preparation's Sync is the first, the run's the second
  bool forward_it;  // the statement reached the server
  bool saved;       // and so its row is there, and is answered
};

// Every case's statement is prepared anew: the connection it was prepared on
// is the one the proxy cut.
const std::vector<CutCase> insert_cuts = {
    {"answer lost after the insert ran", 2, true, true},
    {"insert sent, its Sync never arrived", 2, false, false},
    {"cut while the insert was being prepared", 1, false, false},
};

// The service's answer is checked against the table itself: a saved row must be answered with its
// own id, and an unsaved one with the complete error body and no row left behind.
TEST_F(InDoubtWrites, AppCreateAnswersWhatHappenedToTheInsert) {
  int n = 0;
  for (const CutCase& c : insert_cuts) {
    // A name of its own for each case ("cut app 1", "cut app 2", ...) lets the query below find
    // this case's row without relying on the id the service answered.
    const std::string name = "cut app " + std::to_string(++n);
    // The space and bracket after zem_app belong to the marker: without them it would also be the
    // beginning of an insert into zem_app_info or zem_app_section.
    proxy().arm({.marker = "INSERT INTO zem_app (", .nth = c.nth, .forward_it = c.forward_it});
    const ApiAnswer answer = post("/admin/app/create", R"({"name":")" + name + R"(","platform":"ios"})");
    // If the marker no longer matched the server's statement, nothing would be cut and the case
    // would test an ordinary create, so this is settled before the answer is judged.
    ASSERT_TRUE(proxy().cut_done()) << c.label;
    // Failures are answered with HTTP status 200 as well; the 500 expected further down is the
    // code inside the body.
    ASSERT_EQ(answer.status, 200) << c.label << ": " << answer.body;
    const auto stored = sql().column("SELECT id::text FROM zem_app WHERE name='" + name + "'");
    if (c.saved) {
      EXPECT_EQ(answer.code(), 0) << c.label << ": " << answer.body;
      ASSERT_EQ(stored.size(), 1u) << c.label;
      EXPECT_EQ(answer.data_text(), stored[0]) << c.label;
    } else {
      EXPECT_EQ(answer.body, error_body(500, "创建应用失败")) << c.label;
      EXPECT_TRUE(stored.empty()) << c.label;
    }
  }
}

// Creating a screen at position 0 also moves the existing screen from 0 to 1. Both changes hang on
// one COMMIT, so either both must be visible afterwards or neither.
TEST_F(InDoubtWrites, ScreenCreateAnswersWhatHappenedToTheCommit) {
  sql().exec("INSERT INTO zem_app_section (id,name,actions,orders,app_info_id,create_time,update_time,creator,"
             "updater,deleted) VALUES (10,'Live','[]',0,100,NOW(),NOW(),'1','1',0)");
  sql().exec("INSERT INTO zem_screen (id,app_section_id,orders,screen_id,create_time,update_time,creator,updater,"
             "deleted) VALUES (1,10,0,'s-1',NOW(),NOW(),'1','1',0)");
  struct Case {
    const char* label;
    bool forward_it;
    std::vector<std::string> positions;  // "id:orders" of section 10 afterwards, the new screen as "new"
  };
  // Traced from screen 1 at position 0: a COMMIT that arrived leaves screen 1 at 1 and the new one
  // at 0, while one that never arrived leaves screen 1 at 0 and no new row.
  const std::vector<Case> cases = {
      {"answer of COMMIT lost", true, {"1:1", "new:0"}},
      {"COMMIT never arrived", false, {"1:0"}},  // the shift went with it
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not per case, so the screen and the shift left by the first case
    // are undone here.
    sql().exec("DELETE FROM zem_screen WHERE id<>1; UPDATE zem_screen SET orders=0 WHERE id=1");
    proxy().arm({.marker = "COMMIT", .nth = 1, .forward_it = c.forward_it});
    const ApiAnswer answer =
        post("/admin/screen/create", R"({"appSectionId":10,"orders":0,"pageUrl":"p","screenPatterns":["A"]})");
    ASSERT_TRUE(proxy().cut_done()) << c.label;
    ASSERT_EQ(answer.status, 200) << c.label << ": " << answer.body;
    // The new screen's id is not known in advance, so it is written as "new". Sorting by id gives
    // the expected order as long as that id is greater than 1.
    std::vector<std::string> positions = sql().column(
        "SELECT CASE WHEN id=1 THEN '1' ELSE 'new' END || ':' || orders FROM zem_screen WHERE app_section_id=10 "
        "ORDER BY id");
    EXPECT_EQ(positions, c.positions) << c.label;
    // An answer rebuilt after a lost COMMIT must still be complete, so its id and screenId are
    // compared with the stored row and its section and position with the request.
    if (c.forward_it) {
      ASSERT_EQ(answer.code(), 0) << c.label << ": " << answer.body;
      const auto& data = answer.data().as_object();
      const auto stored = sql().rows("SELECT id::text, screen_id FROM zem_screen WHERE id<>1");
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(std::to_string(data.at("id").as_int64()), *stored[0][0]);
      EXPECT_EQ(std::string(data.at("screenId").as_string()), *stored[0][1]);
      EXPECT_EQ(data.at("appSectionId").as_int64(), 10);
      EXPECT_EQ(data.at("orders").as_int64(), 0);
    } else {
      EXPECT_EQ(answer.body, error_body(500, "创建截图失败")) << c.label;
    }
  }
}

// In the saved case the file and the record must both be there. In the other two the insert never
// ran, so there are no records, and the comparison of the two sets then demands that no file is
// left either.
TEST_F(InDoubtWrites, UploadKeepsItsFileExactlyWhenItsRecordIsOrMayBeThere) {
  int n = 0;
  for (const CutCase& c : insert_cuts) {
    const std::string content = "in doubt content " + std::to_string(++n);
    proxy().arm({.marker = "INSERT INTO infra_file", .nth = c.nth, .forward_it = c.forward_it});
    const ApiAnswer answer = upload("picture.png", content);
    ASSERT_TRUE(proxy().cut_done()) << c.label;
    ASSERT_EQ(answer.status, 200) << c.label << ": " << answer.body;
    if (c.saved) {
      EXPECT_EQ(answer.code(), 0) << c.label << ": " << answer.body;
      const auto id = sql().column("SELECT id::text FROM infra_file WHERE deleted=0");
      ASSERT_EQ(id.size(), 1u);
      EXPECT_EQ(std::to_string(answer.data().at("id").as_int64()), id[0]);
    } else {
      EXPECT_EQ(answer.body, error_body(500, "保存文件记录失败")) << c.label;
    }
    // Every file has its record and every record its file.
    EXPECT_EQ(files_on_disk(), live_record_paths()) << c.label;
    // Clears records and files together, so that the next case starts with both sides empty.
    sql().exec("TRUNCATE infra_file");
    for (const auto& entry : fs::directory_iterator(*root_)) fs::remove_all(entry.path());
  }
}

TEST_F(InDoubtWrites, UploadWhoseRecordCannotBeLookedUpKeepsItsFileAndSaysWhere) {
  // The insert ran, then the proxy refuses every connection: the look-up
  // never gets an answer.
  StdoutCapture log;
  // refuse_after keeps the proxy closed after the cut, so the pool cannot open the new connection
  // the look-up would need.
  proxy().arm({.marker = "INSERT INTO infra_file", .nth = 2, .forward_it = true, .refuse_after = true});
  const auto started = std::chrono::steady_clock::now();
  const ApiAnswer answer = upload("kept.png", "content whose record is unknown");
  const auto took = std::chrono::steady_clock::now() - started;
  // The proxy is reopened and stdout restored before the first assertion. A failing ASSERT returns
  // at once, and the proxy is shared with the other tests, which would then find it still
  // refusing.
  proxy().allow();
  log.restore();
  ASSERT_TRUE(proxy().cut_done());
  EXPECT_EQ(answer.body, error_body(500, "保存文件记录失败"));
  // The look-up is bounded (about 2 s), generously.
  EXPECT_LT(took, 10s);
  const auto files = files_on_disk();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files, live_record_paths());  // it was saved: the file is not orphaned
  // The client is told only that saving failed, so the log is where the kept file shows up:
  // exactly one line, at WARN level, containing the file's relative path.
  const auto kept = log.lines_with("upload kept");
  ASSERT_EQ(kept.size(), 1u) << log.text();
  EXPECT_NE(kept[0].find("WARN"), std::string::npos) << kept[0];
  EXPECT_NE(kept[0].find(*files.begin()), std::string::npos) << kept[0];
  // Without this wait the next test could send its request while the server's pool is still
  // backing off, and fail for a reason of its own.
  until_database_answers();
}

// The pool's verdict, statement by statement: in doubt exactly when a
// statement that commits on its own got to the server and its answer did not
// come back.
TEST_F(InDoubtWrites, PoolMarksOnlyLostAnswersOfCommittingStatementsInDoubt) {
  sql().exec("CREATE TABLE IF NOT EXISTS doubt_probe (id bigint PRIMARY KEY)");
  sql().exec("TRUNCATE doubt_probe");
  // Row 1 is what the duplicate key case collides with. The bound ids start above 100, so no other
  // case can run into it.
  sql().exec("INSERT INTO doubt_probe VALUES (1)");
  enum class Run { autocommit, inside_transaction, commit };
  struct Case {
    const char* label;
    Run run;
    std::string sql;  // bigint $1 bound when it has one
    // Empty when the failure is to come from the server itself and no connection is cut.
    std::optional<CuttingProxy::Cut> cut;
    bool in_doubt;
  };
  // A dropped Sync counts as in doubt here although the row was never saved: seen from the pool it
  // looks the same as a lost answer, and only the service's look-up can tell them apart. An insert
  // inside a transaction is not in doubt, because losing the connection before COMMIT rolls it
  // back.
  const std::vector<Case> cases = {
      {"autocommit insert, answer lost", Run::autocommit, "INSERT INTO doubt_probe VALUES ($1)",
       CuttingProxy::Cut{.marker = "INSERT INTO doubt_probe", .nth = 2}, true},
      {"autocommit insert, Sync dropped", Run::autocommit, "INSERT INTO doubt_probe VALUES ($1)",
       CuttingProxy::Cut{.marker = "INSERT INTO doubt_probe", .nth = 2, .forward_it = false}, true},
      {"autocommit insert, cut while preparing", Run::autocommit, "INSERT INTO doubt_probe VALUES ($1)",
       CuttingProxy::Cut{.marker = "INSERT INTO doubt_probe", .nth = 1, .forward_it = false}, false},
      {"insert inside a transaction, answer lost", Run::inside_transaction, "INSERT INTO doubt_probe VALUES ($1)",
       CuttingProxy::Cut{.marker = "INSERT INTO doubt_probe", .nth = 2}, false},
      {"COMMIT, answer lost", Run::commit, "INSERT INTO doubt_probe VALUES ($1)",
       CuttingProxy::Cut{.marker = "COMMIT", .nth = 1}, true},
      {"duplicate key, reported by the server", Run::autocommit, "INSERT INTO doubt_probe VALUES (1)", std::nullopt,
       false},
  };
  run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    pg::PoolOptions options;
    options.max_connections = 2;
    // Each cut costs the pool a connection, so a short delay keeps the next case from waiting long
    // for a new one.
    options.reconnect_delay_min = std::chrono::milliseconds(10);
    auto pool = must(co_await pg::Pool::open(ex, proxy().url_through(*url_), options));
    std::int64_t next_id = 100;
    for (const Case& c : cases) {
      if (c.cut) proxy().arm(*c.cut);
      // A statement with a placeholder gets a fresh id, the first being 101. The row from a case
      // whose insert did run therefore cannot cause a duplicate key in a later one.
      const auto bound = c.sql.find('$') == std::string::npos ? pg::Params{} : pg::params(++next_id);
      std::optional<pg::Error> failure;
      if (c.run == Run::autocommit) {
        auto done = co_await pool->query(c.sql, bound);
        if (!done) failure = done.error();
      } else {
        auto transaction = must(co_await pool->begin());
        auto done = co_await transaction.query(c.sql, bound);
        if (!done) failure = done.error();
        // Only the commit case goes on to COMMIT. For the case inside a transaction the insert
        // itself has to fail, and if it did not, failure stays empty and is reported below.
        if (done && c.run == Run::commit) {
          auto committed = co_await transaction.commit();
          if (!committed) failure = committed.error();
        }
      }
      if (c.cut) EXPECT_TRUE(proxy().cut_done()) << c.label;
      if (!failure) {
        // An ASSERT would not compile here, since it expands to a plain return, which a coroutine
        // does not allow. The failure is recorded and the loop moves on to the next case.
        ADD_FAILURE() << c.label << ": succeeded";
        continue;
      }
      EXPECT_EQ(failure->in_doubt, c.in_doubt) << c.label << ": " << failure->debug();
      if (c.in_doubt) EXPECT_NE(failure->backend_pid, 0) << c.label;
    }
  });
}

}  // namespace
}  // namespace tarnwick::testing
