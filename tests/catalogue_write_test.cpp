// App maintenance through a real socket: creating, updating (with the
// version sync in one transaction), deleting apps and adding versions, with
// every refusal and failure message.

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace tarnwick::testing {
namespace {

// Version 4 shows in the 4 that opens the third group and in the 8, 9, a or b that opens the
// fourth. The generated values are random, so tests can check just this form and that two of them
// differ.
const std::regex v4_uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Tests send JSON bodies through create(), update() and add_version() and then read the rows back
// with SQL, because many stored columns do not show in the answer. Failures are real database
// errors, caused by the rules set up below or by renaming a table or column for one request. Such
// a rename is undone before the answer is checked, so that a failed check cannot spoil the next
// test.
class CatalogueWrite : public CatalogueTest {
 protected:
  static void SetUpTestSuite() {
    open_database("catalogue_write_test");
    // Without a configured database there is nothing to alter, and the server is not started
    // either.
    if (!database_url()) return;
    // Ways to make one statement of a request fail on demand: a version named
    // "reject-version" breaks a CHECK, an app renamed "fail-at-commit" breaks a
    // deferred constraint trigger at COMMIT.
    sql().exec("ALTER TABLE zem_app_info ADD CONSTRAINT test_reject CHECK (app_name <> 'reject-version')");
    // The NULL returned at the end is fine, because PostgreSQL ignores the result of an AFTER row
    // trigger.
    sql().exec(
        "CREATE FUNCTION test_fail_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.name = 'fail-at-commit' THEN RAISE EXCEPTION 'refused at commit'; END IF; RETURN NULL; END $$");
    // Being deferred, the trigger lets both statements of an update succeed and raises its error
    // at COMMIT. It fires on updates only, so inserting an app is not affected.
    sql().exec(
        "CREATE CONSTRAINT TRIGGER test_fail_at_commit AFTER UPDATE ON zem_app DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION test_fail_at_commit()");
    start_server();
  }

  ApiAnswer create(const std::string& body, const Bearer& token = admin_token) {
    return post("/admin/app/create", body, token);
  }
  ApiAnswer update(const std::string& body, const Bearer& token = admin_token) {
    return put("/admin/app/update", body, token);
  }
  ApiAnswer add_version(const std::string& body, const Bearer& token = admin_token) {
    return post("/admin/app-info/create", body, token);
  }
  // The new row's identifier from a successful create.
  std::int64_t created(const ApiAnswer& answer) {
    // The code is checked with EXPECT because ASSERT works only in functions that return void.
    // Tests also call this just to state that a create must succeed.
    const auto parsed = envelope(answer);
    EXPECT_EQ(parsed.at("code"), 0) << answer.body;
    return parsed.at("data").as_int64();
  }
  // The expression becomes part of the SQL text, so it must be a literal from a test; only the
  // identifier is bound. A NULL column comes back as an empty Cell.
  Cell app_column(std::int64_t id, const std::string& expression) {
    return sql().value("SELECT " + expression + " FROM zem_app WHERE id = $1", {std::to_string(id)});
  }
  // The fixed update_time of 2024-01-01 is a marker: a later value proves that a sync has touched
  // the row. The app need not exist.
  void insert_version(std::int64_t id, std::int64_t app_id, int deleted = 0) {
    sql().exec(
        "INSERT INTO zem_app_info (id, app_name, platform, external_app_id, external_version_id, app_id, "
        "app_logo_url, create_time, update_time, creator, updater, deleted) VALUES ($1, 'Old', 'iOS', 'ext', 'ver', "
        "$2, 'old.png', LOCALTIMESTAMP, TIMESTAMP '2024-01-01', '', '', $3)",
        {std::to_string(id), std::to_string(app_id), std::to_string(deleted)});
  }
  Rows versions_of(std::int64_t app_id) {
    // The last column is "t" once a version has been refreshed and "f" while it still has the
    // marker time. The order by identifier lets tests pick rows by index.
    return sql().rows(
        "SELECT id, app_name, platform, app_logo_url, update_time > TIMESTAMP '2024-01-01' FROM zem_app_info "
        "WHERE app_id = $1 ORDER BY id",
        {std::to_string(app_id)});
  }
};

// ------------------------------------------------------------------ create

TEST_F(CatalogueWrite, CreateStoresEveryKeyAndFillsItsOwnColumns) {
  // status 65537 is 2^16 + 1 and is stored as 1, because the low 16 bits are kept. externalAppId
  // and id are sent to show that a create takes neither from the body.
  const auto id = created(create(
      R"({"name":" Pad ","platform":"iOS","description":"d","status":65537,"appCategory":"Photo",)"
      R"("appCategoryId":12,"appLogoUrl":"logo.png","appTagline":"t","companyHqRegion":"EU","companyStage":"A",)"
      R"("previewVideoUrl":"v.mp4","previewScreens":[{"u":1}],"allAppCategories":null,"allAppCategoriesIds":[12],)"
      R"("process":{"step": 2},"externalAppId":"ignored","id":5})"));
  const Rows row = sql().rows(
      "SELECT name, description, status, app_category, app_category_id, app_logo_url, app_tagline, "
      "company_hq_region, company_stage, platform, preview_screens::text, jsonb_typeof(all_app_categories), "
      "preview_video_url, all_app_categories_ids::text, user_id, process::text, creator, updater, deleted, "
      "external_app_id, create_time = update_time FROM zem_app WHERE id = $1",
      {std::to_string(id)});
  ASSERT_EQ(row.size(), 1u);
  // These are columns 0 to 18 of the query; the last two hold a random value and a comparison and
  // are checked by themselves. The name keeps its padding, the owner and creator come from the
  // token, and allAppCategories is a JSON null, not an SQL NULL.
  const std::vector<Cell> expected = {
      " Pad ",        "d",    "1",     "Photo", "12", "logo.png",      "t", "EU", "A", "iOS",
      "[{\"u\": 1}]", "null", "v.mp4", "[12]",  "1",  "{\"step\": 2}", "1", "1",  "0"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(row[0][i], expected[i]) << "column " << i;
  EXPECT_TRUE(std::regex_match(*row[0][19], v4_uuid)) << *row[0][19];
  // Both timestamps are equal, so a new row counts as never updated.
  EXPECT_EQ(row[0][20], "t");
  EXPECT_NE(id, 5);

  // A JSON null document is shown as null, not as an empty array.
  const auto listed = get("/admin/app/get-all");
  // An SQL NULL in this column would be listed as [], so the two kinds of null stay
  // distinguishable for clients.
  EXPECT_NE(listed.body.find("{\"allAppCategories\":null,"), std::string::npos) << listed.body;
}

TEST_F(CatalogueWrite, CreateDefaultsAbsentKeys) {
  // Values of the wrong type count as absent: the text "5" gives status 0, and 1.0 is not an
  // integer, so the category stays NULL. process takes any JSON, here a plain string.
  const auto id = created(create(R"({"name":"Min","platform":"Web","status":"5","process":"x","appCategoryId":1.0})"));
  EXPECT_EQ(app_column(id, "status"), "0");  // a status sent as text counts as absent
  // Absent documents are stored as empty arrays, while an absent process stays NULL, as the second
  // app shows.
  EXPECT_EQ(app_column(id, "preview_screens::text || all_app_categories::text || all_app_categories_ids::text"),
            "[][][]");
  EXPECT_EQ(app_column(id, "process::text"), "\"x\"");
  EXPECT_EQ(app_column(id, "description"), std::nullopt);
  EXPECT_EQ(app_column(id, "app_category_id"), std::nullopt);

  const auto without_process = created(create(R"({"name":"Min2","platform":"Web"})"));
  EXPECT_EQ(app_column(without_process, "process"), std::nullopt);
  EXPECT_NE(app_column(without_process, "external_app_id"), app_column(id, "external_app_id"));
}

TEST_F(CatalogueWrite, CreateRefusesBlankNamesAndDuplicates) {
  // Blank covers a missing key, a value that is not text, and Unicode white space such as U+3000.
  // A body that is an array has neither key and gets the same message.
  const std::vector<std::string> blank = {
      R"({"name":"   ","platform":"iOS"})",  R"({"name":"App"})",
      R"({"name":12,"platform":"iOS"})",     R"({"name":"\u3000","platform":"iOS"})",
      R"({"name":"App","platform":"\t\n"})", R"([])",
  };
  for (const auto& body : blank) {
    EXPECT_EQ(create(body).body, error_body(400, "应用名称和平台不能为空")) << body;
  }

  // The duplicate test takes the trimmed name, the platform and the owner together and looks at
  // live rows only; the steps below vary one of these at a time.
  const auto first = created(create(R"({"name":"Dup","platform":"iOS"})"));
  EXPECT_EQ(create(R"({"name":"Dup","platform":"iOS"})").body, error_body(400, "应用已存在"));
  EXPECT_EQ(create(R"({"name":" Dup ","platform":" iOS"})").body, error_body(400, "应用已存在"));  // trimmed
  created(create(R"({"name":"Dup","platform":"Android"})"));
  // Stored names keep their padding, which the trimmed test does not match.
  created(create(R"({"name":" Pad ","platform":"iOS"})"));
  created(create(R"({"name":" Pad ","platform":"iOS"})"));
  // Another owner's app does not count; a deleted one neither.
  insert_app(sql(), {.id = 7, .name = "Theirs", .owner = 2});
  created(create(R"({"name":"Theirs","platform":"iOS"})"));
  // Deleting the first app frees its name for the same owner and platform.
  sql().exec("UPDATE zem_app SET deleted = 1 WHERE id = $1", {std::to_string(first)});
  created(create(R"({"name":"Dup","platform":"iOS"})"));
}

TEST_F(CatalogueWrite, CreateFailuresAnswerTheirMessages) {
  // jsonb refuses a NUL character: the insert fails.
  EXPECT_EQ(create(R"({"name":"N","platform":"iOS","previewScreens":["\u0000"]})").body,
            error_body(500, "创建应用失败"));
  // Without the platform column the duplicate query fails before the insert is reached, which is
  // why the message differs from the one above.
  sql().exec("ALTER TABLE zem_app RENAME COLUMN platform TO platform_away");
  const auto answer = create(R"({"name":"N","platform":"iOS"})");
  sql().exec("ALTER TABLE zem_app RENAME COLUMN platform_away TO platform");
  EXPECT_EQ(answer.body, error_body(500, "数据库错误"));  // the duplicate test
  // Neither of the two failed requests left a row.
  EXPECT_EQ(sql().value("SELECT count(*) FROM zem_app"), "0");
}

// ------------------------------------------------------------------ update

TEST_F(CatalogueWrite, UpdateChangesSentKeysOnlyAndSyncsLiveVersions) {
  // The app's name, platform and logo equal those that insert_version() writes, so after the
  // second update only the time can tell that the versions were synced.
  insert_app(sql(), {.id = 10, .name = "Old", .description = "keep", .category_ids = "[1]", .logo = "old.png"});
  insert_version(20, 10);
  insert_version(21, 10, 1);  // deleted: never synced
  insert_version(22, 11);     // another app's

  // Only the description: the versions stay untouched.
  EXPECT_EQ(update(R"({"id":10,"description":"new"})").body, "{\"code\":0,\"data\":true,\"msg\":\"\"}");
  EXPECT_EQ(app_column(10, "description || name || (update_time > TIMESTAMP '2024-01-01')::text"), "newOldtrue");
  // Index 0 is version 20; "f" means that no sync ran.
  EXPECT_EQ(versions_of(10)[0][4], "f");

  // A name that is not text changes no name but still refreshes the versions.
  EXPECT_EQ(envelope(update(R"({"id":10,"name":7})")).at("code"), 0);
  EXPECT_EQ(app_column(10, "name"), "Old");
  // The mere presence of the name key starts the sync, which writes the app's current values
  // again: version 20 keeps its texts but gets a new time.
  EXPECT_EQ(versions_of(10), (Rows{{"20", "Old", "iOS", "old.png", "t"}, {"21", "Old", "iOS", "old.png", "f"}}));

  EXPECT_EQ(envelope(update(R"({"id":10,"name":"New","platform":"Web","appLogoUrl":"new.png","status":65535,)"
                            R"("previewScreens":null,"process":[1],"externalAppId":"e-2","allAppCategoriesIds":[9],)"
                            R"("appCategoryId":4,"description":null})"))
                .at("code"),
            0);
  // 65535 is stored as -1, its low 16 bits read as a signed number. The external identifier can be
  // changed here, unlike on create, and null previews become a JSON null. The category identifiers
  // stay [1] although [9] was sent, and a null description leaves "new" in place.
  EXPECT_EQ(app_column(10,
                       "concat_ws('|', name, platform, app_logo_url, status, jsonb_typeof(preview_screens), "
                       "process::text, external_app_id, all_app_categories_ids::text, app_category_id, "
                       "description, user_id, creator)"),
            "New|Web|new.png|-1|null|[1]|e-2|[1]|4|new|1|1");
  // Version 21 is deleted and keeps both its old texts and its old time.
  EXPECT_EQ(versions_of(10), (Rows{{"20", "New", "Web", "new.png", "t"}, {"21", "Old", "iOS", "old.png", "f"}}));
  EXPECT_EQ(sql().value("SELECT app_name FROM zem_app_info WHERE id = 22"), "Old");
}

TEST_F(CatalogueWrite, UpdateRefusals) {
  insert_app(sql(), {.id = 10});
  insert_app(sql(), {.id = 11, .deleted = 1});
  // The id must be a JSON integer: the text "10" and the number 10.0 count as missing, although
  // app 10 exists. A deleted app is answered like an unknown one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"x"})", error_body(400, "缺少 id")},
      {R"({"id":"10"})", error_body(400, "缺少 id")},
      {R"({"id":10.0})", error_body(400, "缺少 id")},
      {R"({"id":99})", error_body(404, "应用不存在")},
      {R"({"id":11,"name":"x"})", error_body(404, "应用不存在")},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(update(body).body, expected) << body;
  EXPECT_EQ(update(R"({"id":10})", std::nullopt).body, error_body(401, "未登录"));
  EXPECT_EQ(update(R"({"id":10})", expired_token).body, error_body(401, "访问令牌已过期"));
  // The body is read before the caller: a broken body is refused in plain text.
  const auto broken = update("{", std::nullopt);
  // No token was sent either, so getting 400 and not 401 shows which check comes first.
  EXPECT_EQ(broken.status, 400u);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
}

TEST_F(CatalogueWrite, AFailedUpdateLeavesNothingBehind) {
  insert_app(sql(), {.id = 10, .name = "Old", .description = "keep"});
  insert_version(20, 10);
  // The version sync fails: the app's new name is rolled back with it.
  EXPECT_EQ(update(R"({"id":10,"name":"reject-version","description":"gone"})").body,
            error_body(500, "同步应用版本失败"));
  // The commit fails: app and versions keep their values.
  EXPECT_EQ(update(R"({"id":10,"name":"fail-at-commit","description":"gone"})").body,
            error_body(500, "更新应用失败"));
  // Both failed requests had also changed the description, so finding both old texts proves that
  // the app's own statement was undone.
  EXPECT_EQ(app_column(10, "name || description"), "Oldkeep");
  // The "f" shows that even the time of the version went back.
  EXPECT_EQ(versions_of(10), (Rows{{"20", "Old", "iOS", "old.png", "f"}}));

  // The app statement itself fails.
  EXPECT_EQ(update(R"({"id":10,"process":"\u0000"})").body, error_body(500, "更新应用失败"));
  // The pool's connections are usable afterwards.
  EXPECT_EQ(envelope(update(R"({"id":10,"name":"Fine"})")).at("code"), 0);
  // A connection returned with a failed transaction still open would refuse its next statement, so
  // this success shows that the rollback took place.
  EXPECT_EQ(versions_of(10)[0][1], "Fine");
}

// ------------------------------------------------------------------ delete

TEST_F(CatalogueWrite, DeleteMarksTheAppOnceAndKeepsItsVersions) {
  insert_app(sql(), {.id = 10});
  insert_version(20, 10);
  EXPECT_EQ(del("/admin/app/delete?id=10").body, "{\"code\":0,\"data\":true,\"msg\":\"\"}");
  // The second delete looks for a live app and finds none, so repeating the request is a 404 and
  // not another success.
  EXPECT_EQ(del("/admin/app/delete?id=10").body, error_body(404, "应用不存在"));
  EXPECT_EQ(app_column(10, "deleted"), "1");
  EXPECT_EQ(sql().value("SELECT deleted FROM zem_app_info WHERE id = 20"), "0");

  // App 10 is deleted by now, yet the answer is 401: the caller is checked before the app is
  // looked for.
  EXPECT_EQ(del("/admin/app/delete?id=10", anonymous).body, error_body(401, "未登录"));
  for (const std::string target : {"/admin/app/delete", "/admin/app/delete?id=abc"}) {
    const auto rejected = del(target, anonymous);  // read before the caller is identified
    EXPECT_EQ(rejected.status, 400u) << target;
    EXPECT_TRUE(rejected.body.starts_with("Failed to deserialize query string: ")) << rejected.body;
  }

  insert_app(sql(), {.id = 12});
  // The delete also sets update_time, so taking that column away makes its statement fail while
  // the app is still there.
  sql().exec("ALTER TABLE zem_app RENAME COLUMN update_time TO update_time_away");
  const auto failed = del("/admin/app/delete?id=12");
  sql().exec("ALTER TABLE zem_app RENAME COLUMN update_time_away TO update_time");
  EXPECT_EQ(failed.body, error_body(500, "删除失败"));
}

// ----------------------------------------------------------------- version

TEST_F(CatalogueWrite, AddingAVersionCopiesTheAppAsItIsNow) {
  // This row is written out because AppRow has no tagline, region, stage or video, and the copy of
  // these is checked too.
  sql().exec(
      "INSERT INTO zem_app (id, name, status, external_app_id, app_logo_url, app_tagline, company_hq_region, "
      "company_stage, platform, preview_screens, all_app_categories, preview_video_url, user_id, create_time, "
      "update_time, creator, updater, deleted) VALUES (10, 'Snap', 1, 'ext-10', 'l.png', 't', 'EU', 'A', 'iOS', "
      "'[1]', '{\"c\": 2}', 'v.mp4', 1, LOCALTIMESTAMP, LOCALTIMESTAMP, '1', '1', 0)");
  insert_app(sql(), {.id = 11, .name = "Bare", .platform = std::nullopt, .documents = std::nullopt});

  // The appName in the body is ignored; the version takes its name from the app.
  const auto id = created(add_version(R"({"appId":10,"appName":"ignored"})"));
  const Rows row = sql().rows(
      "SELECT app_name, platform, external_app_id, app_id, app_logo_url, app_tagline, company_hq_region, "
      "company_stage, preview_screens::text, all_app_categories::text, preview_video_url, creator, updater, "
      "deleted, url, version_id, external_version_id FROM zem_app_info WHERE id = $1",
      {std::to_string(id)});
  ASSERT_EQ(row.size(), 1u);
  // These are columns 0 to 15. creator and updater are empty texts and not the caller's id, and
  // url and version_id stay NULL because an app has nothing to copy into them.
  const std::vector<Cell> expected = {"Snap", "iOS",        "ext-10", "10", "l.png", "t", "EU",         "A",
                                      "[1]",  "{\"c\": 2}", "v.mp4",  "",   "",      "0", std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(row[0][i], expected[i]) << "column " << i;
  EXPECT_TRUE(std::regex_match(*row[0][16], v4_uuid)) << *row[0][16];

  // NULL columns: empty texts, NULLs and empty arrays.
  const auto bare = created(add_version(R"({"appId":11})"));
  // For a NULL in the app, the platform turns into empty text and the documents into [], but the
  // logo stays NULL.
  EXPECT_EQ(sql().rows("SELECT platform, app_logo_url, preview_screens::text, all_app_categories::text FROM "
                       "zem_app_info WHERE id = $1",
                       {std::to_string(bare)}),
            (Rows{{"", std::nullopt, "[]", "[]"}}));
  // Two versions never share an external identifier, since each request draws a new one.
  EXPECT_NE(sql().value("SELECT external_version_id FROM zem_app_info WHERE id = $1", {std::to_string(bare)}),
            row[0][16]);
}

TEST_F(CatalogueWrite, AddingAVersionRefusals) {
  insert_app(sql(), {.id = 11, .deleted = 1});
  insert_app(sql(), {.id = 12, .name = "reject-version"});
  // A missing or unreadable appId is a 404 here, not a 400 as with the id of an update. App 12 is
  // found, and its name then breaks the CHECK on the version table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", error_body(404, "应用不存在")},
      {R"({"appId":"10"})", error_body(404, "应用不存在")},
      {R"({"appId":11})", error_body(404, "应用不存在")},
      {R"({"appId":12})", error_body(500, "创建应用版本失败")},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(add_version(body).body, expected) << body;
  EXPECT_EQ(add_version(R"({"appId":12})", std::nullopt).body, error_body(401, "未登录"));
  // This call sends no JSON content, so it is turned away as an unsupported media type before any
  // app is looked up.
  EXPECT_EQ(call("POST", "/admin/app-info/create").status, 415u);  // no JSON body

  // With the app table away, reading the app fails, which has a message of its own, separate from
  // a failed version insert.
  sql().exec("ALTER TABLE zem_app RENAME TO zem_app_away");
  const auto failed = add_version(R"({"appId":12})");
  sql().exec("ALTER TABLE zem_app_away RENAME TO zem_app");
  EXPECT_EQ(failed.body, error_body(500, "数据库错误"));
  // None of the refused or failed requests above left a version.
  EXPECT_EQ(sql().value("SELECT count(*) FROM zem_app_info"), "0");
}

}  // namespace
}  // namespace tarnwick::testing
