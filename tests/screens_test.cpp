// Screens over a real socket and database: insertion at a position with the
// shift of later screens, field-wise updates answered with the body, soft
// deletion, and the catalogue-wide search.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content_fixture.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"

namespace tarnwick::testing {
namespace {

// Drives the screen endpoints of the admin service over HTTP and checks both the JSON answer and
// the rows left in zem_screen. A test seeds rows through the fixture's add_ helpers, sends a
// request, and then reads the table through sql(), so a wrong write shows even when the answer
// looks right. The sections laid down in arrange (10 and 11 live, 12 deleted) are relied on by
// number in the later cases. ScreenSearch adds more apps, sections and screens for the search, and
// some of its tests rename a table or column to force database errors, renaming it back before
// they check the answers.
class Screens : public ContentTest {
 protected:
  static void SetUpTestSuite() { open_suite("content_screens_test"); }

  // Section 10 holds the screens under test, 11 is a live neighbour whose rows must not move, and
  // 12 is deleted so that it can stand for a section the service has to refuse.
  void arrange() override {
    ContentTest::arrange();
    add_app(1, "App", "ios");
    add_version(100, 1);
    add_section(10, 100, "Live");
    add_section(11, 100, "Other");
    add_section(12, 100, "Gone", 0, /*deleted=*/1);
  }

  static ApiAnswer create(const std::string& body) { return post("/admin/screen/create", body); }

  // "id:orders" of section 10's screens, live ones first then deleted, by id.
  static std::vector<std::string> positions() {
    // Ordering by id puts a newly created screen last, which the insertion test uses to split it
    // from the shifted ones. A live screen 4 at position 3 reads "4:3", a deleted screen 5 at
    // position 2 reads "5:2x".
    return sql().column("SELECT id || ':' || orders || CASE WHEN deleted=1 THEN 'x' ELSE '' END FROM zem_screen "
                        "WHERE app_section_id=10 ORDER BY id");
  }
};

// Each case creates one screen in section 10 and compares where the old ones end up. Live rows at
// or after the stored position go up by one, rows before it stay, and a position past the end,
// such as 10, is stored as given with a gap before it.
TEST_F(Screens, InsertingMovesTheScreensAtAndAfterThePosition) {
  struct Case {
    std::string orders;  // the body's "orders" member, empty for none
    // Positions of screens 1 to 5 once the new one is in. The new row is left out because its id
    // is not known in advance.
    std::vector<std::string> after;
    // The position read back. It is 0 when the body has none, and the low 32 bits of a larger
    // number: 4294967298 is 2^32 + 2, so it is stored as 2 and shifts the rows exactly as a plain
    // 2 does.
    int stored;
  };
  // Screens 1..4 sit at -1, 0, 1, 2 (live) and 5 at 2 (deleted); 6 is elsewhere.
  const std::vector<Case> cases = {
      {R"("orders":0,)", {"1:-1", "2:1", "3:2", "4:3", "5:2x"}, 0},
      {"", {"1:-1", "2:1", "3:2", "4:3", "5:2x"}, 0},
      {R"("orders":2,)", {"1:-1", "2:0", "3:1", "4:3", "5:2x"}, 2},
      {R"("orders":10,)", {"1:-1", "2:0", "3:1", "4:2", "5:2x"}, 10},
      {R"("orders":4294967298,)", {"1:-1", "2:0", "3:1", "4:3", "5:2x"}, 2},
      {R"("orders":-1,)", {"1:0", "2:1", "3:2", "4:3", "5:2x"}, -1},
  };
  // Kept outside the loop so that an id repeated by a later request is caught even though the
  // table is emptied in between.
  std::set<std::string> screen_ids;
  for (const auto& c : cases) {
    // Emptying the table lets each case use ids 1 to 6 again and keeps one case's shift out of the
    // next.
    sql().exec("TRUNCATE zem_screen");
    for (int i = 1; i <= 4; ++i) add_screen(i, 10, i - 2);
    add_screen(5, 10, 2, /*deleted=*/1);
    add_screen(6, 11, 0);

    // Each orders member brings its own trailing comma, so an empty string still leaves valid
    // JSON. The screenId "mine" is sent to show that the service stores an id of its own instead.
    const ApiAnswer answer = create(R"({"appSectionId":10,)" + c.orders +
                                 R"("pageUrl":"p","screenId":"mine","screenElements":null,"screenPatterns":["A"],)"
                                 R"("hotspotX":3,"videoTimestamp":"00:05"})");
    ASSERT_EQ(answer.code(), 0) << answer.body;
    const auto& data = answer.data().as_object();
    const std::int64_t id = data.at("id").as_int64();
    const std::string screen_id(data.at("screenId").as_string());
    // The four members are id, screenId, appSectionId and orders; the rest of the body is not
    // echoed, unlike in an update.
    EXPECT_EQ(data.size(), 4u);
    EXPECT_EQ(data.at("appSectionId").as_int64(), 10);
    EXPECT_EQ(data.at("orders").as_int64(), c.stored);
    // 36 characters is the length of a UUID in its hyphenated text form, so the "mine" from the
    // body cannot pass.
    EXPECT_EQ(screen_id.size(), 36u);
    EXPECT_TRUE(screen_ids.insert(screen_id).second) << "screen id reused: " << screen_id;

    auto after = positions();
    // The new screen has the highest id and therefore comes last. This check is fatal because the
    // next step removes that entry, and comparing the rest makes sense only if it was the new one.
    ASSERT_EQ(after.back(), std::to_string(id) + ":" + std::to_string(c.stored)) << c.orders;
    after.pop_back();
    EXPECT_EQ(after, c.after) << c.orders;
    // Screen 6 sits at 0 in section 11, so in the cases that insert at 0 or -1 it would move if
    // the shift were not limited to the section.
    EXPECT_EQ(sql().column("SELECT orders::text FROM zem_screen WHERE id=6"), std::vector<std::string>{"0"});
    // hotspotX was sent as 3 but creation does not store it. The null sent for screenElements is
    // kept as a JSON null, which reads back as the text "null" and so differs from a column
    // without a value.
    EXPECT_EQ(sql().rows("SELECT screen_id, page_url, screen_url, screen_elements::text, screen_patterns::text, "
                         "video_timestamp, hotspot_x::text, creator, updater, deleted::text FROM zem_screen "
                         "WHERE id=" + std::to_string(id))[0],
              (std::vector<Cell>{screen_id, "p", {}, "null", R"(["A"])", "00:05", {}, "1", "1", "0"}));
  }
}

// One screen sits in the deleted section and one in the live section, both at position 0, where a
// shift for a new screen at 0 would move them. Neither may change when creation is refused.
TEST_F(Screens, CreateRefusesWithoutALiveSectionAndShiftsNothing) {
  add_screen(1, 12, 0);
  add_screen(2, 10, 0);
  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  // A quoted "10" counts as a missing id, since only a JSON number is taken. The deleted section
  // 12 and the unknown 99 get the same answer.
  const std::vector<Case> cases = {
      {R"({"orders":0})", 400, "缺少 appSectionId"},
      {R"({"appSectionId":"10"})", 400, "缺少 appSectionId"},
      {R"({"appSectionId":12,"orders":0})", 404, "流程不存在"},
      {R"({"appSectionId":99,"orders":0})", 404, "流程不存在"},
  };
  for (const auto& c : cases) {
    const ApiAnswer answer = create(c.body);
    EXPECT_EQ(answer.code(), c.code) << c.body;
    EXPECT_EQ(answer.msg(), c.msg) << c.body;
  }
  EXPECT_EQ(sql().column("SELECT id || ':' || orders FROM zem_screen ORDER BY id"),
            (std::vector<std::string>{"1:0", "2:0"}));
  // The seeded rows have no update time after 2024-01-01, so this also catches a row that was
  // written and then put back to its old position.
  EXPECT_EQ(sql().count("zem_screen WHERE update_time > '2024-01-01'"), 0);
}

// An update has two sides that differ: the answer repeats the request's JSON, unknown members
// included, while the row takes only the members the service knows how to change.
TEST_F(Screens, UpdateAnswersTheBodyAsReceived) {
  add_screen(1, 10, 3, 0, R"('["P"]')", R"('["E"]')");
  sql().exec("UPDATE zem_screen SET page_url='page' WHERE id=1");
  // Reads the row anew at each call. The update time cannot be predicted, so it is reduced to
  // whether it is later than the seeded one.
  const auto row = [] {
    return sql().rows("SELECT app_section_id::text, orders::text, page_url, screen_elements::text, "
                      "screen_patterns::text, screen_id, (update_time > '2024-01-01')::text FROM zem_screen "
                      "WHERE id=1")[0];
  };

  // The blanks inside the body are gone from the answer, so the JSON is written out again and not
  // copied byte for byte. With only an id given, the row keeps its values but still gets a new
  // update time.
  ApiAnswer answer = put("/admin/screen/update", R"({ "id" : 1 })");
  ASSERT_EQ(answer.code(), 0) << answer.body;
  EXPECT_EQ(answer.body, R"({"code":0,"data":{"id":1},"msg":""})");
  EXPECT_EQ(row(), (std::vector<Cell>{"10", "3", "page", R"(["E"])", R"(["P"])", "s-1", "true"}));

  // Keys in byte order, numbers and strings as written; unknown keys echo too.
  answer = put("/admin/screen/update",
               R"({"screenId":"new","pageUrl":null,"screenElements":null,"orders":4294967297,"id":1,)"
               R"("zeta":1.50,"appSectionId":11,"screenPatterns":{"b":1,"a":"\u00e9"}})");
  ASSERT_EQ(answer.code(), 0) << answer.body;
  EXPECT_EQ(answer.body, R"({"code":0,"data":{"appSectionId":11,"id":1,"orders":4294967297,"pageUrl":null,)"
                         R"("screenElements":null,"screenId":"new","screenPatterns":{"a":"\u00e9","b":1},)"
                         R"("zeta":1.50},"msg":""})");
  // The row departs from the echo in three places: orders 4294967297 is 2^32 + 1 and is stored as
  // 1, the null pageUrl leaves "page" in place, and screenId stays "s-1". A null for
  // screenElements, by contrast, is stored as a JSON null.
  EXPECT_EQ(row(), (std::vector<Cell>{"11", "1", "page", "null", R"({"a": "é", "b": 1})", "s-1", "true"}));

  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  // Screen 1 is deleted first, so that updating it must fail in the same way as updating screen 2,
  // which this test never adds.
  sql().exec("UPDATE zem_screen SET deleted=1 WHERE id=1");
  const std::vector<Case> cases = {
      {R"({"orders":1})", 400, "更新截图需要 id"},
      {R"({"id":1.0})", 400, "更新截图需要 id"},
      {R"({"id":1,"orders":1})", 404, "截图不存在"},
      {R"({"id":2})", 404, "截图不存在"},
  };
  for (const auto& c : cases) {
    const ApiAnswer refused = put("/admin/screen/update", c.body);
    EXPECT_EQ(refused.code(), c.code) << c.body;
    EXPECT_EQ(refused.msg(), c.msg) << c.body;
    EXPECT_TRUE(refused.data().is_null());
  }
}

// Deletion can be repeated: the second request for 1 and the one for the absent 777 answer true as
// well. Screen 2 stays at 1, because the gap left at 0 is not closed.
TEST_F(Screens, DeleteMarksOneRowAndLeavesPositions) {
  add_screen(1, 10, 0);
  add_screen(2, 10, 1);
  for (const char* id : {"1", "1", "777"}) {
    const ApiAnswer answer = del(std::string("/admin/screen/delete?id=") + id);
    EXPECT_EQ(answer.body, R"({"code":0,"data":true,"msg":""})") << id;
  }
  EXPECT_EQ(positions(), (std::vector<std::string>{"1:0x", "2:1"}));
  // A missing id is reported as HTTP status 400, whereas a caller who is not signed in gets the
  // 401 as the code in the answer's JSON.
  EXPECT_EQ(del("/admin/screen/delete").status, 400u);
  EXPECT_EQ(del("/admin/screen/delete?id=2", anonymous).code(), 401);
}

// The search: apps 1 (ios, "Alpha Notes") and 2 (android, "Beta"), a deleted
// app 3; category 5 "Login" is live, 6 deleted, 7 without a name.
class ScreenSearch : public Screens {
 protected:
  // Only screens 1 to 4 can be found. Screens 5 to 8 all carry "Login" but are cut off at
  // different levels: 5 is itself deleted, 6 lies in a deleted section, 7 under a deleted app and
  // 8 under a deleted version. A search that skips one of these checks returns the matching
  // screen.
  void arrange() override {
    Screens::arrange();
    sql().exec("UPDATE zem_app SET name='Alpha Notes' WHERE id=1");
    add_app(2, "Beta", "android");
    add_app(3, "Gamma", "ios", /*deleted=*/1);
    add_version(200, 2);
    add_version(300, 3);
    add_version(201, 2, /*deleted=*/1);
    add_section(20, 200, "Pay", 0, 0, R"('["Login"]')");
    add_section(30, 300, "Hidden");
    add_section(21, 201, "Old");
    // id, section, patterns, elements, created (newest first in hits)
    add_screen(1, 10, 0, 0, R"('["Login","Form"]')", "NULL", "2024-01-09");
    add_screen(2, 10, 1, 0, "NULL", R"('["Login"]')", "2024-01-08");
    // Here "Login" is a bare string and an object key. Neither counts as a label, because only
    // elements of a JSON array match; screen 4 adds a label that differs in case and must not
    // match either.
    add_screen(3, 20, 0, 0, R"('"Login"')", R"('{"Login":1}')", "2024-01-07");
    add_screen(4, 20, 1, 0, R"('["login"]')", "NULL", "2024-01-06");
    add_screen(5, 10, 2, /*deleted=*/1, R"('["Login"]')", "NULL", "2024-01-05");
    add_screen(6, 12, 0, 0, R"('["Login"]')", "NULL", "2024-01-04");
    add_screen(7, 30, 0, 0, R"('["Login"]')", "NULL", "2024-01-03");
    add_screen(8, 21, 0, 0, R"('["Login"]')", "NULL", "2024-01-02");
    // Category 6 has the same name as 5, so its empty result can only come from being deleted.
    sql().exec(
        "INSERT INTO zem_app_category (id, display_name, deleted) VALUES (5,'Login',0),(6,'Login',1),(7,NULL,0)");
  }

  // The screen ids of the hits, in order, and the total.
  static std::pair<std::vector<std::int64_t>, std::int64_t> search(const std::string& query) {
    // Throws because a fatal gtest assertion can only be used in a function that returns void.
    const ApiAnswer answer = get("/admin/screen/page" + query, anonymous);
    if (answer.json.is_null() || answer.code() != 0) throw std::runtime_error("search failed: " + answer.body);
    std::vector<std::int64_t> ids;
    // The id is read from the screen part, as the app part of a hit has an id too.
    for (const auto& hit : answer.data().at("list").as_array()) ids.push_back(hit.at("screenRespVO").at("id").as_int64());
    return {ids, answer.data().at("total").as_int64()};
  }
};

// Creation dates fall as the ids rise, so newest first reads as ascending ids and a slip in
// ordering or paging shows at once.
TEST_F(ScreenSearch, FiltersByPlatformNameAndCategoryLabel) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string query;
    Ids ids;
    // Counts the matches on all pages, so it stays 4 even when the requested page lies past the
    // end and is empty.
    std::int64_t total;
  };
  // Names match in part and without regard to case, with % and _ acting as wildcards. An empty
  // name matches all, an empty platform nothing. Without a type, a category matches patterns or
  // elements; type 1 means patterns, 2 elements, 3 the section's actions. In a query %2B decodes
  // to a plus sign, so "+05" is read as 5, while a bare + decodes to a space and " 5" is ignored
  // like "abc". Page size 0 and page -3 give one hit from the first page.
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4}, 4},
      {"?platform=ios", {1, 2}, 2},
      {"?platform=", {}, 0},
      {"?name=ALPHA", {1, 2}, 2},
      {"?name=%25", {1, 2, 3, 4}, 4},
      {"?name=B_ta", {3, 4}, 2},
      {"?name=", {1, 2, 3, 4}, 4},
      {"?categoryId=5", {1, 2}, 2},
      {"?categoryId=5&categoryType=1", {1}, 1},
      {"?categoryId=5&categoryType=2", {2}, 1},
      {"?categoryId=5&categoryType=3", {3, 4}, 2},
      {"?categoryId=5&categoryType=7", {}, 0},
      {"?categoryId=%2B05&platform=ios&name=notes", {1, 2}, 2},
      {"?categoryType=7", {1, 2, 3, 4}, 4},
      {"?categoryId=abc", {1, 2, 3, 4}, 4},
      {"?categoryId=+5", {1, 2, 3, 4}, 4},
      {"?categoryId=", {1, 2, 3, 4}, 4},
      {"?categoryId=6", {}, 0},
      {"?categoryId=7", {}, 0},
      {"?categoryId=99", {}, 0},
      {"?pageSize=2&pageNo=2", {3, 4}, 4},
      {"?pageSize=0&pageNo=-3", {1}, 4},
      {"?pageSize=1000&pageNo=0", {1, 2, 3, 4}, 4},
      {"?pageNo=9223372036854775807", {}, 4},
  };
  for (const auto& c : cases) {
    const auto [ids, total] = search(c.query);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(total, c.total) << c.query;
  }
  // These numbers are refused when they cannot be read, unlike categoryId, where unreadable text
  // only drops the filter.
  EXPECT_EQ(get("/admin/screen/page?pageNo=abc").status, 400u);
  EXPECT_EQ(get("/admin/screen/page?categoryType=1.5").status, 400u);
}

TEST_F(ScreenSearch, HitsCarryTheScreenAndItsApp) {
  sql().exec("UPDATE zem_screen SET hotspot_x=1.50, metadata_width=320, page_type='list' WHERE id=3");
  // Compared as sent: numbers keep the database's text (1.50).
  const ApiAnswer answer = get("/admin/screen/page?categoryId=5&categoryType=3&pageSize=1");
  // Screens 3 and 4 both match through their section's actions, so the total is 2 while the page
  // size of 1 keeps only the newer. Elements and patterns come out in the JSON shape they were
  // stored in, here an object and a plain string.
  EXPECT_EQ(answer.body,
            R"({"code":0,"data":{"list":[{"appRespVO":{"allAppCategories":[],"appCategory":null,"appCategoryId":null,"appLogoUrl":null,)"
            R"("appName":"Beta","appTagline":null,"companyHqRegion":null,"companyStage":null,)"
            R"("createTime":"2024-01-01T00:00:00","description":null,"externalAppId":"ext-2","id":2,)"
            R"("name":"Beta","platform":"android","previewScreens":[],"previewVideoUrl":null,"status":1},)"
            R"("screenRespVO":{"appSectionId":20,"createTime":"2024-01-07T00:00:00","hotspotHeight":null,)"
            R"("hotspotType":null,"hotspotWidth":null,"hotspotX":1.50,"hotspotY":null,"id":3,)"
            R"("metadataHeight":null,"metadataWidth":320,"orders":0,"pageType":"list","pageUrl":null,)"
            R"("screenElements":{"Login":1},"screenId":"s-3","screenPatterns":"Login","screenUrl":null,)"
            R"("videoTimestamp":null}}],"total":2},"msg":""})");
}

// A category that is named but gone answers at once, without the count: with
// the screens table out of reach only the searches that count fail.
TEST_F(ScreenSearch, LookupFailuresAndTheShortCut) {
  // With the table renamed, a statement that reads it fails, so a normal answer for category 99
  // shows that the search stopped after the lookup. The checks wait until the table is back, so
  // that a failing one cannot leave it away.
  sql().exec("ALTER TABLE zem_screen RENAME TO zem_screen_away");
  const ApiAnswer missing = get("/admin/screen/page?categoryId=99");
  const ApiAnswer counted = get("/admin/screen/page?categoryId=abc");
  sql().exec("ALTER TABLE zem_screen_away RENAME TO zem_screen");
  EXPECT_EQ(missing.body, R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
  EXPECT_EQ(counted.body, R"({"code":500,"data":null,"msg":"数据库错误"})");

  // Now the lookup itself is broken. The value "x" is no number, so that search skips the lookup
  // and still succeeds.
  sql().exec("ALTER TABLE zem_app_category RENAME TO zem_app_category_away");
  const ApiAnswer lookup = get("/admin/screen/page?categoryId=5");
  const ApiAnswer unlabeled = get("/admin/screen/page?categoryId=x");
  sql().exec("ALTER TABLE zem_app_category_away RENAME TO zem_app_category");
  EXPECT_EQ(lookup.body, R"({"code":500,"data":null,"msg":"读取分类失败"})");
  EXPECT_EQ(unlabeled.code(), 0);
}

// Either search statement failing is logged with its own text in `sql`; when
// both fail, only the count is logged.
TEST_F(ScreenSearch, FailedStatementsAreLoggedWithTheirText) {
  log::install(std::nullopt);
  struct Case {
    std::string breakage;  // breaks one statement
    std::string undo;
    // How the logged statement begins, with its field name in front, which tells the count from
    // the page query.
    std::string statement_start;
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE zem_screen RENAME TO zem_screen_away", "ALTER TABLE zem_screen_away RENAME TO zem_screen",
       R"( sql="SELECT COALESCE(SUM(per.n),0)::bigint FROM (SELECT sc.app_section_id, COUNT(*) AS n FROM zem_screen sc)"},
      // Only the page statement reads the hotspot.
      {"ALTER TABLE zem_screen RENAME COLUMN hotspot_x TO hotspot_x_away",
       "ALTER TABLE zem_screen RENAME COLUMN hotspot_x_away TO hotspot_x", R"( sql="SELECT json_build_object()"},
  };
  for (const auto& c : cases) {
    sql().exec(c.breakage);
    // The capture spans just the one request and ends before the checks, so that gtest's own
    // output is not swallowed.
    StdoutCapture log;
    const ApiAnswer answer = get("/admin/screen/page?categoryId=abc", anonymous);
    log.restore();
    sql().exec(c.undo);
    EXPECT_EQ(answer.body, error_body(500, "数据库错误")) << c.breakage;
    const std::vector<std::string> errors = log.lines_with(" ERROR tarnwick_api: ");
    // Exactly one error line is allowed. Renaming the table breaks the count and the page query
    // alike, so a second logged failure would show here.
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find(" e=\"Database(PgError"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.statement_start), std::string::npos) << errors[0];
  }
}

}  // namespace
}  // namespace tarnwick::testing
