// The screen search's cached totals over a real socket and database: another
// writer's change waits for the age limit, a write through the service shows
// in the next answer, and each filter has its own total.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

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
    start_server(TestServerOptions{.adjust = [](TestServerConfig& config) {
      config.content.screen_totals = std::make_shared<content::TotalCache>(std::chrono::hours(1));
    }});
  }

  void arrange() override {
    ContentTest::arrange();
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

  // A write through the service ends every cached total, even a refused one.
  ASSERT_EQ(post("/admin/screen/create", R"({"appSectionId":10,"screenId":"mine"})").code(), 0);
  EXPECT_EQ(total(""), 4);
  add_screen(5, 10, 9);
  EXPECT_EQ(total(""), 4);
  EXPECT_EQ(post("/admin/screen/create", R"({"appSectionId":99})").code(), 404);
  EXPECT_EQ(total(""), 5);
}

}  // namespace
}  // namespace tarnwick::testing
