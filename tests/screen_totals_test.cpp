// The screen search's cached totals over a real socket and database: another
// writer's change waits for the age limit, a write through the service shows
// in the next answer, a request that changed nothing keeps the totals, each
// filter has its own total, and a page past the total never runs its
// statement.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "content/total_cache.hpp"
#include "content_fixture.hpp"

namespace tarnwick::testing {
namespace {

class ScreenTotals : public ContentTest {
 protected:
  static void SetUpTestSuite() {
    open_database("content_screen_totals_test");
    if (!database_url()) return;
    insert_access_token(sql(), {.id = 1, .token = admin_token});
    // An hour: long enough that only the service's own writes can end a
    // cached total during the test.
    totals_ = std::make_shared<content::TotalCache>(std::chrono::hours(1));
    start_server(TestServerOptions{.adjust = [](TestServerConfig& config) { config.content.screen_totals = totals_; }});
  }

  void arrange() override {
    ContentTest::arrange();
    totals_->note_write();  // no total cached by an earlier test is used
    add_app(1, "App", "ios");
    add_version(100, 1);
    add_section(10, 100, "Live");
    add_screen(1, 10, 0);
    add_screen(2, 10, 1);
  }

  static std::int64_t total(const std::string& query) {
    const ApiAnswer answer = get("/admin/screen/page" + query, anonymous);
    if (answer.json.is_null() || answer.code() != 0) throw std::runtime_error("search failed: " + answer.body);
    return answer.data().at("total").as_int64();
  }

  static inline std::shared_ptr<content::TotalCache> totals_;
};

TEST_F(ScreenTotals, OtherWritersWaitForTheAgeLimitOwnWritesShowAtOnce) {
  EXPECT_EQ(total(""), 2);
  // Another writer adds a screen: the cached total stands, the page does not.
  add_screen(3, 10, 2);
  const ApiAnswer page = get("/admin/screen/page", anonymous);
  EXPECT_EQ(page.data().at("total").as_int64(), 2);
  EXPECT_EQ(page.data().at("list").as_array().size(), 3u);
  // Another filter is counted afresh.
  EXPECT_EQ(total("?platform=ios"), 3);
  EXPECT_EQ(total("?platform=ios&name=App"), 3);

  // A write through the service ends every cached total.
  ASSERT_EQ(post("/admin/screen/create", R"({"appSectionId":10,"screenId":"mine"})").code(), 0);
  EXPECT_EQ(total(""), 4);
}

// Requests that changed nothing leave the cached totals alone, whoever sends
// them: otherwise anyone could make every search count afresh.
TEST_F(ScreenTotals, RequestsThatChangedNothingKeepTheCachedTotals) {
  EXPECT_EQ(total(""), 2);
  add_screen(3, 10, 2);
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    Bearer token;
    std::int64_t code;
  };
  const Case cases[] = {
      {"a sign-out without a session", "POST", "/system/auth/logout", std::nullopt, anonymous, 0},
      {"a sign-out with an unknown token", "POST", "/system/auth/logout", std::nullopt, "ffffffffffffffffffffffffffffffff",
       0},
      {"a refused sign-in", "POST", "/system/auth/login", R"({"username":"admin","password":"nope"})", anonymous, 400},
      {"a write refused for its input", "POST", "/admin/screen/create", R"({"appSectionId":99})", admin_token, 404},
      {"a write without a caller", "DELETE", "/admin/screen/delete?id=1", std::nullopt, anonymous, 401},
      {"a delete of a screen that is not there", "DELETE", "/admin/screen/delete?id=999", std::nullopt, admin_token, 0},
      {"a delete of a section that is not there", "DELETE", "/admin/app-section/delete?id=999", std::nullopt,
       admin_token, 0},
      {"an anonymous read", "GET", "/admin/screen/page?pageNo=2", std::nullopt, anonymous, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.method, c.path, c.body, c.token).code(), c.code);
    EXPECT_EQ(total(""), 2);
  }
  // A write through the service still ends it.
  ASSERT_EQ(post("/admin/screen/create", R"({"appSectionId":10,"screenId":"mine"})").code(), 0);
  EXPECT_EQ(total(""), 4);
}

// A page at or past the total is the empty page, answered from the total
// alone: with the screens locked away, only a statement that never runs can
// answer at once.
TEST_F(ScreenTotals, APagePastTheTotalIsAnsweredWithoutItsStatement) {
  EXPECT_EQ(total(""), 2);
  Sql locker(*database_url());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE zem_screen IN ACCESS EXCLUSIVE MODE");
  for (const char* query : {"?pageNo=2&pageSize=2", "?pageNo=92233720368547758&pageSize=100"}) {
    SCOPED_TRACE(query);
    auto page = std::async(std::launch::async, [query] { return get(std::string("/admin/screen/page") + query); });
    const bool answered = page.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!answered) locker.exec("COMMIT");
    ASSERT_TRUE(answered) << "the page statement ran";
    const ApiAnswer answer = page.get();
    EXPECT_EQ(answer.body, R"({"code":0,"data":{"list":[],"total":2},"msg":""})");
  }
  locker.exec("COMMIT");
  // Uncounted, a later page waits for its count and skips its statement too.
  EXPECT_EQ(get("/admin/screen/page?platform=ios&pageNo=92233720368547758&pageSize=100").data_text(),
            R"({"list":[],"total":2})");
}

}  // namespace
}  // namespace tarnwick::testing
