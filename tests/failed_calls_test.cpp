// A failed database or storage call is logged once, at the level its cause
// calls for, with `e` (and the statement only for listings), and answered
// with its failure's envelope. Through the real pipeline where a request can
// produce the failure; the client that left and the outage are built as the
// pool reports them.

#include <functional>
#include <string>
#include <vector>

#include "api/db_failure.hpp"
#include "content_fixture.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"

namespace tarnwick::testing {
namespace {

// Runs a table of failing calls and compares, for each, the answer's body and the single log line
// it leaves on stdout. Some cases send a request to a route, with a table renamed away where the
// statement itself has to fail; others hand a built pg::Error straight to api::failed_call. The
// expected level follows the cause: INFO for a client that left, DEBUG for an outage, WARN for the
// caller's data, ERROR for the server's own trouble.
class FailedCalls : public ContentTest {
 protected:
  static void SetUpTestSuite() { open_suite("failed_calls_test"); }

  // The cases' request bodies name these rows: section 10 takes the new screen, version 100 the
  // new section, and screen 1 is the one updated.
  void arrange() override {
    ContentTest::arrange();
    add_app(1, "App", "ios");
    add_version(100, 1);
    add_section(10, 100, "Live");
    add_screen(1, 10, 0);
  }
};

pg::Error failure(pg::ErrorKind kind, std::string message, bool during_outage = false) {
  pg::Error error = pg::Error::of(kind, std::move(message));
  error.during_outage = during_outage;
  return error;
}

TEST_F(FailedCalls, EachCauseIsLoggedOnceAtItsLevelWithItsFieldsAndAnsweredByItsFailure) {
  struct Case {
    std::string name;
    // Renaming zem_screen makes the route's statement fail with SQLSTATE 42P01, undefined table;
    // the undo must give the name back, since later cases and tests share the database.
    std::string breakage;  // SQL run before the call, undone after (empty: none)
    std::string undo;
    std::function<std::string()> call;  // the answer's body
    // Levels are padded to five characters after a space, so INFO and WARN have two spaces before
    // them, DEBUG and ERROR one.
    std::string level_and_message;      // " LEVEL tarnwick_api: message"
    std::vector<std::string> present;   // in the line
    std::vector<std::string> absent;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the client left",
       "",
       "",
       [] {
         // A statement is passed, yet the line must show neither it nor the error; what the call
         // was doing appears as the during field, as the message itself is fixed.
         return api::failed_call(failure(pg::ErrorKind::cancelled, "canceling statement due to user request"),
                                 api::failures::database_error, {.what = "token query failed", .sql = "SELECT 1"})
             .to_json();
       },
       "  INFO tarnwick_api: database call cancelled: the client left",
       {" during=\"token query failed\""},
       {" e=", " sql=", "SELECT"},
       error_body(500, "数据库错误")},
      {"an outage the pool reported",
       "",
       "",
       [] {
         // No what is given, so the message is the general "database error".
         return api::failed_call(failure(pg::ErrorKind::connection_lost, "server closed the connection", true),
                                 api::failures::database_error, {.sql = "SELECT 1"})
             .to_json();
       },
       " DEBUG tarnwick_api: database error",
       {" e=\"Database(PgError { kind: connection_lost, message: \\\"server closed the connection\\\"",
        " sql=\"SELECT 1\""},
       {},
       error_body(500, "数据库错误")},
      {"the caller: a value the database refuses as data",
       "",
       "",
       [] { return post("/admin/screen/create", R"({"appSectionId":10,"pageUrl":"a\u0000b"})").body; },
       "  WARN tarnwick_api: database error",
       {" e=\"Database(PgError { kind: bad_parameter, sqlstate: \\\"22021\\\""},
       {" sql="},
       error_body(500, "创建截图失败")},
      {"the caller: a value the service cannot store",
       "",
       "",
       [] { return post("/admin/app-section/create", R"({"appInfoId":100,"name":" "})").body; },
       "  WARN tarnwick_api: create section failed",
       {" e=\"section name is required\""},
       {" sql="},
       error_body(500, "创建流程失败")},
      {"the server: a failed statement",
       "ALTER TABLE zem_screen RENAME TO zem_screen_away",
       "ALTER TABLE zem_screen_away RENAME TO zem_screen",
       [] { return put("/admin/screen/update", R"({"id":1,"pageUrl":"p"})").body; },
       " ERROR tarnwick_api: database error",
       {" e=\"Database(PgError { sqlstate: \\\"42P01\\\""},
       {" sql="},
       error_body(500, "更新截图失败")},
      {"the server: a failed listing carries its statement",
       "ALTER TABLE zem_screen RENAME TO zem_screen_away",
       "ALTER TABLE zem_screen_away RENAME TO zem_screen",
       [] { return get("/admin/screen/page").body; },
       " ERROR tarnwick_api: database error",
       {" e=\"Database(PgError { sqlstate: \\\"42P01\\\"", " sql=\"SELECT "},
       {},
       error_body(500, "数据库错误")},
      {"the server: a value the database sent that does not read",
       "",
       "",
       [] {
         // Called without the third argument: the message is again the general one, and there is
         // no statement to log.
         return api::failed_call(pg::Error::bad_value("column 0 is not a bigint"), api::failures::database_error)
             .to_json();
       },
       " ERROR tarnwick_api: database error",
       {" e=\"Database(PgError { kind: bad_value, message: \\\"column 0 is not a bigint\\\""},
       {" sql="},
       error_body(500, "数据库错误")},
      {"the server: a storage step",
       "",
       "",
       [] {
         // An outside cause is logged as its bare text, without the Database(PgError wrapper, and
         // what becomes the message.
         return api::failed_call(pg::Error::outside_cause("rename failed: No space left on device"),
                                 api::Failure{500, "文件上传失败"}, {.what = "local file upload failed"})
             .to_json();
       },
       " ERROR tarnwick_api: local file upload failed",
       {" e=\"rename failed: No space left on device\""},
       {"PgError", " sql="},
       error_body(500, "文件上传失败")},
  };
  // The outage case logs at DEBUG; under a higher threshold its line would be dropped and the
  // count below would be 0.
  log::install(std::string("tarnwick_api=debug"));
  for (const auto& c : cases) {
    if (!c.breakage.empty()) sql().exec(c.breakage);
    // Starts after the breakage has run, so that only the call's own output is captured.
    StdoutCapture log;
    const std::string answer = c.call();
    log.restore();
    // Undone before the checks: the ASSERT below leaves the test at once, and the table would
    // otherwise stay renamed.
    if (!c.undo.empty()) sql().exec(c.undo);
    EXPECT_EQ(answer, c.answer) << c.name;
    const std::vector<std::string> lines = log.lines_with(" tarnwick_api: ");
    // Exactly one line: none means the failure went unlogged, two that it was logged at more than
    // one layer. It also guards lines[0].
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << log.text();
    const std::string& line = lines[0];
    EXPECT_NE(line.find(c.level_and_message), std::string::npos) << c.name << "\n" << line;
    for (const auto& part : c.present)
      EXPECT_NE(line.find(part), std::string::npos) << c.name << ": " << part << "\n" << line;
    for (const auto& part : c.absent)
      EXPECT_EQ(line.find(part), std::string::npos) << c.name << ": " << part << "\n" << line;
  }
  log::install(std::nullopt);
}

}  // namespace
}  // namespace tarnwick::testing
