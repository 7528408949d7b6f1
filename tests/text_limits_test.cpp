// A text longer than the varchar(64) column it lands in is refused before
// any statement: the answer its failed write gave, no row changed, and a
// WARN line in place of an ERROR one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "support/stdout_capture.hpp"

namespace tarnwick::testing {
namespace {

// Sends admin writes with text values of 65 or 64 characters and checks the answer, the rows and
// the log lines. The rows that arrange() seeds carry the ids the request bodies name, so a refusal
// cannot come from a missing row. The refusal test compares snapshot() from before and after each
// call, while the acceptance test reads the stored column back.
class TextLimits : public ContentTest {
 protected:
  static void SetUpTestSuite() { open_suite("text_limits_test"); }

  void arrange() override {
    ContentTest::arrange();
    add_app(1, "app", "ios");
    add_version(10, 1);
    add_section(100, 10, "flow");
    add_screen(1000, 100, 0);
  }

  // Every row of the tables a refused write could touch, as text.
  static std::vector<std::string> snapshot() {
    std::vector<std::string> rows;
    // The cast turns a whole row into one string, so a change in any column shows. Without ORDER
    // BY id PostgreSQL promises no row order, and unchanged tables could compare unequal.
    for (const char* table : {"zem_app", "zem_app_info", "zem_app_section", "zem_screen"})
      for (std::string& row : sql().column(std::string("SELECT t::text FROM ") + table + " t ORDER BY id"))
        rows.push_back(std::move(row));
    return rows;
  }
};

// 65 characters; the multi-byte one is 195 bytes.
const std::string too_long(65, 'x');
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
const std::string too_long_wide = repeated("字", 65);

TEST_F(TextLimits, OverLongTextsAreRefusedBeforeAnyStatementWithTheWritesAnswer) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* key;
    const char* msg;
  };
  // The nested case puts the long id on "d", two levels below "n", and expects the sub-section
  // message; the row comparison then shows that neither "n" nor "c" was left behind.
  const std::vector<Case> cases = {
      {"POST", "/admin/screen/create", R"({"appSectionId":100,"videoTimestamp":")" + too_long + "\"}",
       "videoTimestamp", "创建截图失败"},
      {"POST", "/admin/screen/create", R"({"appSectionId":100,"videoTimestamp":")" + too_long_wide + "\"}",
       "videoTimestamp", "创建截图失败"},
      {"PUT", "/admin/screen/update", R"({"id":1000,"videoTimestamp":")" + too_long + "\"}", "videoTimestamp",
       "更新截图失败"},
      {"POST", "/admin/app-section/create", R"({"appInfoId":10,"name":"n","appSectionId":")" + too_long + "\"}",
       "appSectionId", "创建流程失败"},
      {"POST", "/admin/app-section/create",
       R"({"appInfoId":10,"name":"n","parentAppSectionId":")" + too_long + "\"}", "parentAppSectionId",
       "创建流程失败"},
      {"POST", "/admin/app-section/create",
       R"({"appInfoId":10,"name":"n","appSections":[{"name":"c","appSections":[{"name":"d","appSectionId":")" +
           too_long + "\"}]}]}",
       "appSectionId", "创建子流程失败"},
      {"PUT", "/admin/app-section/update", R"({"id":100,"parentAppSectionId":")" + too_long_wide + "\"}",
       "parentAppSectionId", "更新流程失败"},
      {"PUT", "/admin/app/update", R"({"id":1,"externalAppId":")" + too_long + "\"}", "externalAppId",
       "更新应用失败"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> before = snapshot();
    StdoutCapture log;
    const ApiAnswer answer = call(c.method, c.path, c.body);
    // Stdout is given back before the expectations, because gtest prints their failures there.
    log.restore();
    EXPECT_EQ(answer.body, error_body(500, c.msg)) << c.path << " " << c.body;
    EXPECT_EQ(snapshot(), before) << c.path << " " << c.body;
    EXPECT_TRUE(log.lines_with(" ERROR ").empty()) << log.text();
    const std::vector<std::string> warnings = log.lines_with(" WARN ");
    // ASSERT rather than EXPECT: with no warning, warnings[0] below would read past the end.
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find(std::string("key=") + c.key), std::string::npos) << warnings[0];
  }
}

// 64 characters fit, however many bytes they take.
TEST_F(TextLimits, TextsAsLongAsTheColumnAreStored) {
  // This text is 192 bytes long, so a limit that counted bytes would refuse it.
  const std::string wide = repeated("字", 64);
  ApiAnswer answer = put("/admin/screen/update", R"({"id":1000,"videoTimestamp":")" + wide + "\"}");
  EXPECT_EQ(answer.body, R"({"code":0,"data":{"id":1000,"videoTimestamp":")" + wide + R"("},"msg":""})");
  EXPECT_EQ(sql().value("SELECT video_timestamp FROM zem_screen WHERE id=1000"), wide);
  answer = put("/admin/app/update", R"({"id":1,"externalAppId":")" + std::string(64, 'e') + "\"}");
  EXPECT_EQ(answer.body, R"({"code":0,"data":true,"msg":""})");
  // The app update answers only true, so the column itself has to show what was stored.
  EXPECT_EQ(sql().value("SELECT external_app_id FROM zem_app WHERE id=1"), std::string(64, 'e'));
}

}  // namespace
}  // namespace tarnwick::testing
