// Favourites over a real socket and database: the add/remove toggle with its
// revival of the most recent row, and the paged favourite sections.

#include <string>
#include <utility>
#include <vector>

#include "content_fixture.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"

namespace tarnwick::testing {
namespace {

// Drives the favourite toggles and the favourite listing over HTTP, then reads the tables directly
// with SQL, so that both the answer and the stored state are checked. The posting helpers wrap
// endpoints that add and remove alike, the "type" member of the body deciding which. Tests plant
// old timestamps or odd values by SQL before a request, so that a column the request writes stands
// out afterwards. Many expectations read a whole table, so rows left over from another test would
// break them.
class Favorites : public ContentTest {
 protected:
  static void SetUpTestSuite() { open_suite("content_favorites_test"); }

  static ApiAnswer favorite_app(const std::string& body) {
    return post("/admin/favorite/create-app-favorite", body);
  }
  static ApiAnswer favorite_section(const std::string& body) {
    return post("/admin/favorite-section/create", body);
  }

  // "deleted|type|creator|updater|create_time kept" of each row, by id.
  static std::vector<std::string> app_rows() {
    // The date comparison turns create_time into "true" as long as the planted value survives, so
    // no test needs to know the current time. "0|1|1|x|true" reads as live, type 1, creator 1,
    // updater x, create_time untouched. A NULL in one of these columns would make the whole string
    // NULL.
    return sql().column(
        "SELECT deleted || '|' || type || '|' || creator || '|' || updater || '|' || "
        "(create_time='2024-01-01')::text FROM zem_user_favorite_app ORDER BY id");
  }
};

TEST_F(Favorites, AddingTwiceWritesOnceAndRemovingTwiceToo) {
  ASSERT_EQ(favorite_app(R"({"appId":42})").body, R"({"code":0,"data":true,"msg":""})");
  // The planted updater and dates act as markers: a second add that wrote to the row would replace
  // them.
  sql().exec("UPDATE zem_user_favorite_app SET create_time='2024-01-01', update_time='2024-01-01', updater='x'");
  // An explicit type 1 must behave like the missing type above and find the row already live.
  ASSERT_EQ(favorite_app(R"({"appId":42,"type":1})").code(), 0);
  EXPECT_EQ(app_rows(), std::vector<std::string>{"0|1|1|x|true"});
  EXPECT_EQ(sql().count("zem_user_favorite_app WHERE update_time > '2024-01-01'"), 0);

  // The second round meets a row that is already deleted and must still answer with success.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(favorite_app(R"({"appId":42,"type":0})").body, R"({"code":0,"data":true,"msg":""})");
  // Removal flips deleted only among these columns: the updater stays x, and the 0 sent as type is
  // not stored.
  EXPECT_EQ(app_rows(), std::vector<std::string>{"1|1|1|x|true"});

  // Revival: the same row, its first create_time, a new updater and type 1.
  sql().exec("UPDATE zem_user_favorite_app SET type=9, update_time='2024-01-01'");
  ASSERT_EQ(favorite_app(R"({"appId":42})").code(), 0);
  // The planted type 9 and updater x both turn into 1, which shows that revival writes these
  // columns instead of only clearing deleted.
  EXPECT_EQ(app_rows(), std::vector<std::string>{"0|1|1|1|true"});
  // update_time was set back after the removals, so a newer value can only come from the revival.
  EXPECT_EQ(sql().count("zem_user_favorite_app WHERE update_time > '2024-01-01'"), 1);

  // Removing a favourite that never was one writes nothing.
  ASSERT_EQ(favorite_app(R"({"appId":43,"type":0})").code(), 0);
  // The count spans all apps: the one row is that of app 42, so app 43 got none.
  EXPECT_EQ(sql().count("zem_user_favorite_app"), 1);
}

// Both endpoints are put through the same cases: add a favourite, send the type under test, then
// look at deleted. A value that does not remove counts as another add and leaves the live row at
// 0.
TEST_F(Favorites, OnlyTheIntegerZeroRemoves) {
  struct Case {
    std::string type;  // the "type" member, empty for none
    std::string deleted_after;
  };
  const std::vector<Case> cases = {
      {R"(,"type":0)", "1"},   {R"(,"type":-0)", "1"},  {R"(,"type":0.0)", "0"}, {R"(,"type":"0")", "0"},
      {R"(,"type":2)", "0"},   {R"(,"type":null)", "0"}, {"", "0"},
  };
  for (const auto& c : cases) {
    // Starting each case without rows lets the one-element results below also prove that the
    // second request inserted nothing.
    sql().exec("TRUNCATE zem_user_favorite_app, zem_user_favorite_app_section");
    ASSERT_EQ(favorite_app(R"({"appId":7})").code(), 0);
    ASSERT_EQ(favorite_section(R"({"appSectionId":7})").code(), 0);
    // The case supplies its own leading comma, so the body closes properly with or without a type:
    // {"appId":7,"type":0} or {"appId":7}.
    ASSERT_EQ(favorite_app(R"({"appId":7)" + c.type + "}").code(), 0) << c.type;
    ASSERT_EQ(favorite_section(R"({"appSectionId":7)" + c.type + "}").code(), 0) << c.type;
    EXPECT_EQ(sql().column("SELECT deleted::text FROM zem_user_favorite_app"), std::vector<std::string>{c.deleted_after})
        << c.type;
    EXPECT_EQ(sql().column("SELECT deleted::text FROM zem_user_favorite_app_section"),
              std::vector<std::string>{c.deleted_after})
        << c.type;
  }
}

TEST_F(Favorites, ATargetIsRequiredAndTheCallerToo) {
  struct Case {
    std::string path;
    std::string body;
    std::string msg;
  };
  // An id of the wrong JSON type, a fractional one and the other endpoint's member name are all
  // reported as missing, not as malformed.
  const std::vector<Case> cases = {
      {"/admin/favorite/create-app-favorite", R"({"type":1})", "缺少 appId"},
      {"/admin/favorite/create-app-favorite", R"({"appId":"42"})", "缺少 appId"},
      {"/admin/favorite/create-app-favorite", R"({"appSectionId":42})", "缺少 appId"},
      {"/admin/favorite-section/create", R"({"appSectionId":4.2})", "缺少 appSectionId"},
      {"/admin/favorite-section/create", R"({"appId":42})", "缺少 appSectionId"},
  };
  for (const auto& c : cases) {
    const ApiAnswer answer = post(c.path, c.body);
    EXPECT_EQ(answer.code(), 400) << c.body;
    EXPECT_EQ(answer.msg(), c.msg) << c.body;
  }
  // The body is valid here, so only the absent caller can explain the 401.
  EXPECT_EQ(post("/admin/favorite-section/create", R"({"appSectionId":1})", anonymous).code(), 401);
  // Neither the bad bodies nor the anonymous request may leave a row in either table.
  EXPECT_EQ(sql().count("zem_user_favorite_app") + sql().count("zem_user_favorite_app_section"), 0);
}

// The most recent row decides, rows without a create_time counting as oldest.
TEST_F(Favorites, AddingRevivesTheMostRecentRowOnly) {
  // Row 2 is user 1's newest, though deleted. Row 1 is live but has no create_time, and PostgreSQL
  // puts NULLs first in a descending sort unless told otherwise, which would make it win. Row 4 is
  // newer than all of them but belongs to user 2.
  sql().exec(
      "INSERT INTO zem_user_favorite_app_section (id,user_id,app_section_id,create_time,update_time,creator,updater,"
      "deleted) VALUES (1,1,9,NULL,'2024-01-01','1','1',0),(2,1,9,'2024-01-02','2024-01-01','1','1',1),"
      "(3,1,9,'2024-01-01','2024-01-01','1','1',1),(4,2,9,'2024-01-03','2024-01-01','2','2',1)");
  ASSERT_EQ(favorite_section(R"({"appSectionId":9})").code(), 0);
  // Row 2 goes from 1 to 0. Row 3, an older deleted row of the same pair, stays deleted.
  EXPECT_EQ(sql().column("SELECT id || ':' || deleted FROM zem_user_favorite_app_section ORDER BY id"),
            (std::vector<std::string>{"1:0", "2:0", "3:1", "4:1"}));
  // Removing marks every live row of the pair.
  ASSERT_EQ(favorite_section(R"({"appSectionId":9,"type":0})").code(), 0);
  // Had removal touched only the most recent row, row 1 would still read 0.
  EXPECT_EQ(sql().column("SELECT id || ':' || deleted FROM zem_user_favorite_app_section ORDER BY id"),
            (std::vector<std::string>{"1:1", "2:1", "3:1", "4:1"}));
}

TEST_F(Favorites, FavoriteSectionsArePagedNewestFirst) {
  add_app(1, "App", "ios");
  add_version(100, 1);
  add_version(101, 1, /*deleted=*/1);
  add_section(11, 100, "one", 0, 0, "NULL");
  add_section(12, 100, "two");
  add_section(13, 100, "three");
  add_section(14, 101, "in-dead-version");
  add_section(15, 100, "dead", 0, /*deleted=*/1);
  // The orders run against the ids, so listing screen 2 before screen 1 proves the sort uses
  // orders. The deleted screen has the lowest order and would come first if it leaked in.
  add_screen(1, 11, 2);
  add_screen(2, 11, 1);
  add_screen(3, 11, 0, /*deleted=*/1);
  // Favourites of user 1 created a day apart (13 newest), and one of user 2.
  sql().exec(
      "INSERT INTO zem_user_favorite_app_section (id,user_id,app_section_id,create_time,update_time,creator,updater,"
      "deleted) VALUES (1,1,11,'2024-01-01','2024-01-01','1','1',0),(2,1,12,'2024-01-02','2024-01-01','1','1',0),"
      "(3,1,13,'2024-01-03','2024-01-01','1','1',0),(4,1,14,'2024-01-04','2024-01-01','1','1',0),"
      "(5,1,15,'2024-01-05','2024-01-01','1','1',0),(6,2,12,'2024-01-06','2024-01-01','2','2',0)");
  // Removed and added again, "one" keeps the place of its first creation.
  ASSERT_EQ(favorite_section(R"({"appSectionId":11,"type":0})").code(), 0);
  // A new row stamped with the current time would move "one" to the front of the list.
  ASSERT_EQ(favorite_section(R"({"appSectionId":11})").code(), 0);

  const auto page = [](const std::string& query) {
    const ApiAnswer answer = get("/admin/app-section/get-favorite" + query);
    // This throws because gtest's ASSERT macros return without a value, which a lambda returning
    // names cannot do.
    if (answer.json.is_null() || answer.code() != 0) throw std::runtime_error("listing failed: " + answer.body);
    std::vector<std::string> names;
    for (const auto& entry : answer.data().at("list").as_array()) {
      const auto& sections = entry.at("appSections").as_array();
      // Sections 11 to 13 share version 100, yet each favourite gets its own entry holding just
      // its section.
      EXPECT_EQ(sections.size(), 1u);
      names.emplace_back(sections.at(0).at("name").as_string());
    }
    // The count includes the favourite whose version is deleted; the list never shows it.
    EXPECT_EQ(answer.data().at("total").as_int64(), 4) << query;
    return names;
  };
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // The total of 4 covers sections 11 to 14, leaving out deleted section 15 and user 2's
  // favourite. Section 14 is filtered before paging, so it takes no slot: pages of two hold three
  // and two, then one. A pageSize of 0 acts as 1, making page 3 "one", and a pageNo of -1 acts as
  // the first page.
  const std::vector<Case> cases = {
      {"", {"three", "two", "one"}},
      {"?pageSize=2", {"three", "two"}},
      {"?pageSize=2&pageNo=2", {"one"}},
      {"?pageSize=0&pageNo=3", {"one"}},
      {"?pageNo=-1&pageSize=1000", {"three", "two", "one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.query), c.names) << c.query;
  // An empty pageSize is not the same as an absent one. The HTTP status itself carries this
  // refusal, so status is checked and not code().
  EXPECT_EQ(get("/admin/app-section/get-favorite?pageSize=").status, 400u);

  // One entry: the version with the favourite section alone and its live screens.
  const ApiAnswer last = get("/admin/app-section/get-favorite?pageSize=1&pageNo=3");
  // Comparing the whole text also pins the key order and the members that must appear as null.
  EXPECT_EQ(last.body,
            R"({"code":0,"data":{"list":[{"allAppCategories":[],"appId":1,"appLogoUrl":null,"appName":"app",)"
            R"("appSections":[{"actions":[],"appInfoId":100,"appSectionId":null,"id":11,"name":"one","orders":0,)"
            R"("parentAppSectionId":null,"parentId":null,"screens":[)"
            R"({"appSectionId":11,"createTime":"2024-01-01T00:00:00","hotspotHeight":null,"hotspotType":null,)"
            R"("hotspotWidth":null,"hotspotX":null,"hotspotY":null,"id":2,"metadataHeight":null,)"
            R"("metadataWidth":null,"orders":1,"pageType":null,"pageUrl":null,"screenElements":null,)"
            R"("screenId":"s-2","screenPatterns":null,"screenUrl":null,"videoTimestamp":null},)"
            R"({"appSectionId":11,"createTime":"2024-01-01T00:00:00","hotspotHeight":null,"hotspotType":null,)"
            R"("hotspotWidth":null,"hotspotX":null,"hotspotY":null,"id":1,"metadataHeight":null,)"
            R"("metadataWidth":null,"orders":2,"pageType":null,"pageUrl":null,"screenElements":null,)"
            R"("screenId":"s-1","screenPatterns":null,"screenUrl":null,"videoTimestamp":null}],"videoUrl":null}],)"
            R"("appTagline":null,"companyHqRegion":null,"companyStage":null,"createTime":"2024-01-01T00:00:00",)"
            R"("externalAppId":"ext","externalVersionId":"ver","id":100,"platform":"ios","previewScreens":[],)"
            R"("previewVideoUrl":null,"url":null,"versionId":null}],"total":4},"msg":""})");
  // A section without live screens lists an empty array.
  const ApiAnswer two = get("/admin/app-section/get-favorite?pageSize=1&pageNo=2");
  EXPECT_NE(two.body.find(R"("name":"two","orders":0,"parentAppSectionId":null,"parentId":null,"screens":[])"),
            std::string::npos)
      << two.body;
}

// Unlike the searches, the favourite listing logs the database error alone,
// whichever of its two statements fails.
TEST_F(Favorites, FailedListingIsLoggedWithoutTheStatement) {
  log::install(std::nullopt);
  // One favourite: a page past the total would not run its statement.
  add_section(11, 100, "one");
  sql().exec(
      "INSERT INTO zem_user_favorite_app_section (id,user_id,app_section_id,create_time,update_time,creator,updater,"
      "deleted) VALUES (1,1,11,'2024-01-01','2024-01-01','1','1',0)");
  const std::vector<std::pair<std::string, std::string>> breakages = {
      {"ALTER TABLE zem_user_favorite_app_section RENAME TO favorites_away",
       "ALTER TABLE favorites_away RENAME TO zem_user_favorite_app_section"},
      // Only the page statement reads the screens.
      {"ALTER TABLE zem_screen RENAME TO zem_screen_away", "ALTER TABLE zem_screen_away RENAME TO zem_screen"},
  };
  for (const auto& [breakage, undo] : breakages) {
    sql().exec(breakage);
    // Capturing starts after the table is renamed, so the log holds what the request causes.
    StdoutCapture log;
    const ApiAnswer answer = get("/admin/app-section/get-favorite");
    // Standard output is given back before the checks, so that gtest's own messages do not end up
    // in the capture.
    log.restore();
    // The undo runs before any expectation, because a failing ASSERT leaves the test at once and
    // would keep the table renamed.
    sql().exec(undo);
    EXPECT_EQ(answer.body, error_body(500, "数据库错误")) << breakage;
    const std::vector<std::string> errors = log.lines_with(" ERROR tarnwick_api: ");
    // Exactly one error line is required, which also makes errors[0] below valid.
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find(" e=\"Database(PgError"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find(" sql="), std::string::npos) << errors[0];
  }
}

}  // namespace
}  // namespace tarnwick::testing
