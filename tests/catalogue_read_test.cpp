// The catalogue's read side through a real socket: the three app listings
// with their visibility scopes, filters, orderings and paging; one app's
// version tree; the category list; a caller that leaves mid-statement.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "api/sql_text.hpp"
#include "catalogue_fixture.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"
#include "support/table_locks.hpp"

namespace tarnwick::testing {
namespace {

using Ids = std::vector<std::int64_t>;
using boost::json::value;

// Fixture for the read tests. One database and one server serve the whole suite, while the base
// class empties the catalogue before each test. Tests write rows directly through sql() and read
// them back over HTTP, so a test that changes the schema or holds a lock must undo that before it
// ends, or the tests after it fail.
class CatalogueRead : public CatalogueTest {
 protected:
  static void SetUpTestSuite() {
    open_database("catalogue_read_test");
    start_server();
  }

  // Apps of both owners, both statuses and every filterable shape. Creation
  // order (minute) differs from identifier order on purpose.
  void insert_listing_apps() {
    // Each row sets one rule apart from its neighbours. 107 is deleted but has the latest minute
    // and the same name as 101, so it would lead every newest-first list if deletion were ignored.
    // 105 and 106 differ only where "_" stands, which tells a wildcard from a literal. 104 belongs
    // to user 2 with status 0, so only a signed-in get-all shows it.
    const std::vector<AppRow> apps = {
        {.id = 101,
         .name = "Alpha",
         .description = "Photo editor",
         .category = "Photo",
         .category_ids = "[3,12]",
         .minute = 10},
        {.id = 102, .name = "Beta", .status = 0, .description = "Notes", .category_ids = "[3]", .minute = 60},
        {.id = 103,
         .name = "Gamma",
         .owner = 2,
         .platform = "Android",
         .description = "Chat",
         .category_ids = "[]",
         .minute = 30},
        {.id = 104, .name = "Delta", .owner = 2, .status = 0, .platform = "Web", .minute = 40},
        {.id = 105, .name = "a_c", .platform = "", .description = "100% free", .minute = 20},
        {.id = 106, .name = "abc", .platform = "Android", .documents = std::nullopt, .minute = 50},
        {.id = 107, .name = "Alpha", .minute = 70, .deleted = 1},
    };
    for (const auto& app : apps) insert_app(sql(), app);
    // $4 fills both creator and updater, and $5 is the deleted flag.
    const std::string favourite =
        "INSERT INTO zem_user_favorite_app (id, user_id, app_id, type, create_time, update_time, creator, updater, "
        "deleted) VALUES ($1, $2, $3, 1, LOCALTIMESTAMP, LOCALTIMESTAMP, $4, $4, $5)";
    // The one favourite that meets every condition of type=2 for user 1: it is live, it is user
    // 1's own mark, and the app belongs to user 1. The three below each miss one of these, so the
    // expected answer is 101 alone.
    sql().exec(favourite, {"1", "1", "101", "1", "0"});
    sql().exec(favourite, {"2", "1", "102", "1", "1"});  // removed
    sql().exec(favourite, {"3", "2", "106", "2", "0"});  // someone else's
    sql().exec(favourite, {"4", "1", "103", "1", "0"});  // an app owned by another user
  }
};

// ---------------------------------------------------------------- listings

TEST_F(CatalogueRead, EachScopeSeesItsAppsInItsOrder) {
  insert_listing_apps();
  struct Case {
    std::string target;
    std::optional<std::string> token;
    Ids ids;
  };
  // Without the deleted 107, newest first is 102 (minute 60), 106, 104, 103, 105, 101. Each
  // expected list is that order, or identifier order for page, cut down by status and owner. An
  // unknown type such as -7 acts like no type at all, and an empty platform is a real filter that
  // matches only the empty text of 105. Anonymous type=1 and type=2 are covered by
  // CatalogueWithoutDatabase.
  const std::vector<Case> cases = {
      // get-all: newest first; anonymous callers see status 1 of every owner.
      {"/admin/app/get-all", anonymous, {106, 103, 105, 101}},
      {"/admin/app/get-all?type=1", anonymous, {106, 103, 105, 101}},
      {"/admin/app/get-all", admin_token, {102, 106, 104, 103, 105, 101}},
      // list: newest first; anonymous callers see status 1 of user 1 only.
      {"/admin/app/list", anonymous, {106, 105, 101}},
      {"/admin/app/list?type=3", anonymous, {106, 105, 101}},
      {"/admin/app/list", admin_token, {102, 106, 105, 101}},
      {"/admin/app/list?type=1", admin_token, {102, 106, 105, 101}},
      {"/admin/app/list?type=2", admin_token, {101}},
      {"/admin/app/list?type=-7", admin_token, {102, 106, 105, 101}},
      {"/admin/app/list?platform=iOS", admin_token, {102, 101}},
      {"/admin/app/list?platform=ios", admin_token, {}},
      {"/admin/app/list?platform=", anonymous, {105}},
      {"/admin/app/list?platform=Android", anonymous, {106}},
      // page: identifier order.
      {"/admin/app/page", anonymous, {101, 105, 106}},
      {"/admin/app/page?type=4", anonymous, {101, 105, 106}},
      {"/admin/app/page", admin_token, {101, 102, 105, 106}},
      {"/admin/app/page?type=1", admin_token, {101, 102, 105, 106}},
      {"/admin/app/page?type=2", admin_token, {101}},
  };
  for (const auto& c : cases) {
    const auto answer = envelope(get(c.target, c.token));
    // Stops here on an error code, because at() throws when the envelope has no data of the
    // expected shape.
    ASSERT_EQ(answer.at("code"), 0) << c.target;
    const bool paged = c.target.starts_with("/admin/app/page");
    // Both branches are lvalues inside answer, so the reference copies nothing and stays valid
    // until the end of this round.
    const value& list = paged ? answer.at("data").at("list") : answer.at("data");
    EXPECT_EQ(ids_of(list), c.ids) << c.target << (c.token ? " as admin" : " anonymously");
    // Comparing the total with the number of listed ids works only because every expected list
    // fits on the default page of 20.
    if (paged) {
      EXPECT_EQ(answer.at("data").at("total"), static_cast<std::int64_t>(c.ids.size())) << c.target;
    }
  }
}

// Name and description are case-insensitive patterns, while appCategory and platform compare
// exactly. The requests run signed in, which is why 102, with status 0, appears in the expected
// lists.
TEST_F(CatalogueRead, PageFiltersMatchLikeTheirKeysSay) {
  insert_listing_apps();
  const Ids all = {101, 102, 105, 106};
  // Queries are written already percent-encoded: "100%25+f" reaches the filter as "100% f" and
  // finds "100% free". categoryId is compared as a number, so "+12" (sent as %2B12) and "012" both
  // find the 12 in "[3,12]". A readable number that no app carries, such as -12, gives an empty
  // list, whereas text that is no 64-bit number switches the filter off.
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"name=alp", {101}},
      {"name=%25", all},         // "%" keeps its pattern meaning
      {"name=A_C", {105, 106}},  // so does "_", case-insensitively
      {"description=PHOTO", {101}},
      {"description=%25", {101, 102, 105}},  // a NULL description never matches
      {"description=100%25+f", {105}},
      {"appCategory=Photo", {101}},
      {"appCategory=photo", {}},
      {"platform=Android&name=ab", {106}},
      {"categoryId=12", {101}},
      {"categoryId=%2B12", {101}},
      {"categoryId=012", {101}},
      {"categoryId=3", {101, 102}},  // NULL ids never match
      {"categoryId=-12", {}},
      {"categoryId=abc", all},  // unreadable category: no filter
      {"categoryId=", all},
      {"categoryId=+12", all},  // "+" decodes to a space
      {"categoryId=99999999999999999999", all},
      {"categoryType=7", all},
  };
  for (const auto& [query, ids] : cases) {
    const auto answer = envelope(get("/admin/app/page?" + query));
    ASSERT_EQ(answer.at("code"), 0) << query;
    EXPECT_EQ(ids_of(answer.at("data").at("list")), ids) << query;
    // The total has to follow the same filters as the list, so a condition added to only one of
    // the two statements shows up here.
    EXPECT_EQ(answer.at("data").at("total"), static_cast<std::int64_t>(ids.size())) << query;
  }
}

TEST_F(CatalogueRead, PagingLimitsAndOverflowingPages) {
  // All 120 rows are live, of status 1 and owned by user 1, so an anonymous caller sees every one.
  // Identifiers without gaps make the first id of a page computable: 1001 plus the offset.
  sql().exec(
      "INSERT INTO zem_app (id, name, status, external_app_id, user_id, create_time, update_time, creator, updater, "
      "deleted) SELECT n, 'App ' || n, 1, 'ext', 1, LOCALTIMESTAMP, LOCALTIMESTAMP, '1', '1', 0 "
      "FROM generate_series(1001, 1120) AS n");
  struct Case {
    std::string query;
    std::size_t size;
    std::int64_t first;  // id of the first item, when any
  };
  // Page size is held between 1 and 100 and defaults to 20; page numbers below 1 count as 1. So
  // pageSize=-5&pageNo=2 is one row at offset 1, id 1002, and pageSize=7&pageNo=3 starts at offset
  // 14, id 1015. Page 7 of 20 starts at offset 120, just past the last row. Among the huge pages,
  // 3 × 6148914691236517205 is 2^64 − 1, which wraps to −1, while the last case does not overflow:
  // its offset of 2^63 − 2 is simply beyond the rows.
  const std::vector<Case> cases = {
      {"", 20, 1001},
      {"pageSize=0", 1, 1001},
      {"pageSize=-5&pageNo=2", 1, 1002},
      {"pageSize=1000", 100, 1001},
      {"pageSize=100&pageNo=2", 20, 1101},
      {"pageSize=7&pageNo=3", 7, 1015},
      {"pageNo=0", 20, 1001},
      {"pageNo=-3", 20, 1001},
      {"pageNo=3", 20, 1041},
      {"pageNo=7", 0, 0},
      // Offsets beyond the 64-bit range: never a wrapped-around page (4 × 2^62
      // wraps to offset 0, 3 × (2^63/3) to a negative one).
      {"pageSize=4&pageNo=4611686018427387905", 0, 0},
      {"pageSize=3&pageNo=6148914691236517206", 0, 0},
      {"pageSize=100&pageNo=9223372036854775807", 0, 0},
      {"pageSize=1&pageNo=9223372036854775807", 0, 0},
  };
  for (const auto& c : cases) {
    const auto answer = envelope(get("/admin/app/page?" + c.query, anonymous));
    ASSERT_EQ(answer.at("code"), 0) << c.query;
    const auto& list = answer.at("data").at("list").as_array();
    EXPECT_EQ(list.size(), c.size) << c.query;
    // The size check above does not end the test, so front() needs this guard in case a page comes
    // back empty unexpectedly.
    if (!list.empty()) {
      EXPECT_EQ(list.front().at("id"), c.first) << c.query;
    }
    // The total stays 120 even on pages with no rows: it counts the matches, not the page.
    EXPECT_EQ(answer.at("data").at("total"), 120) << c.query;
  }
}

// Numeric keys are strict here, unlike categoryId, whose unreadable values are ignored. The less
// obvious cases are the repeated pageNo, "1+", which decodes to a 1 with a trailing space, and
// 9223372036854775808, one more than a signed 64-bit integer holds. The answer is plain text
// rather than the JSON envelope, so the body is compared unparsed.
TEST_F(CatalogueRead, UnreadableQueryStringsAreRejectedInPlainText) {
  const std::vector<std::string> targets = {
      "/admin/app/page?pageNo=abc",
      "/admin/app/page?pageSize=",
      "/admin/app/page?type=x",
      "/admin/app/page?categoryType=1.5",
      "/admin/app/page?pageNo=1&pageNo=2",
      "/admin/app/list?type=1+",
      "/admin/app/page?pageNo=9223372036854775808",
  };
  for (const auto& target : targets) {
    const auto answer = get(target);
    EXPECT_EQ(answer.status, 400u) << target;
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << target << ": " << answer.body;
  }
}

TEST_F(CatalogueRead, AppObjectsHaveExactlyTheirKeysInByteOrder) {
  insert_listing_apps();
  const auto answer = get("/admin/app/get-all");
  const auto parsed = envelope(answer);
  ASSERT_TRUE(keys_ascend(parsed));
  // Position 1 is the second newest app: 102 was created at minute 60 and 106 at minute 50.
  const auto& first = parsed.at("data").as_array().at(1).as_object();  // app 106
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  // Comparing the whole vector fixes the set of keys as well as their order, so a field that is
  // added, dropped or renamed fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"allAppCategories", "appCategory", "appCategoryId", "appLogoUrl", "appName",
                                            "appTagline", "companyHqRegion", "companyStage", "createTime",
                                            "description", "externalAppId", "id", "name", "platform", "previewScreens",
                                            "previewVideoUrl", "status"}));
  // NULL documents read as empty arrays; the name appears twice.
  EXPECT_NE(answer.body.find("{\"allAppCategories\":[],\"appCategory\":null,\"appCategoryId\":null,"
                             "\"appLogoUrl\":null,\"appName\":\"abc\","),
            std::string::npos)
      << answer.body;
  // The closing brace in the searched text proves that status is the last key of the object.
  EXPECT_NE(answer.body.find("\"previewScreens\":[],\"previewVideoUrl\":null,\"status\":1}"), std::string::npos);
  // Minute 50 after midnight of 2024-01-01, written without fractions or a zone.
  EXPECT_EQ(first.at("createTime"), "2024-01-01T00:50:00");
}

// Nothing is inserted, so the tables are as empty as the fixture leaves them. Whole bodies are
// compared to show that data is an empty array, or an object with an empty list and a zero total,
// and never null.
TEST_F(CatalogueRead, NothingMatchingIsAnEmptySuccess) {
  EXPECT_EQ(get("/admin/app/get-all", anonymous).body, "{\"code\":0,\"data\":[],\"msg\":\"\"}");
  EXPECT_EQ(get("/admin/app/list").body, "{\"code\":0,\"data\":[],\"msg\":\"\"}");
  EXPECT_EQ(get("/admin/app/page", anonymous).body, "{\"code\":0,\"data\":{\"list\":[],\"total\":0},\"msg\":\"\"}");
}

// The expired token has a row in the token table and the one made of nines has none, which is why
// the messages differ. Both are refused even on get-all, which a caller with no token may read.
// The details and category tests below send the same expired token and are answered normally.
TEST_F(CatalogueRead, AnUnusableBearerTokenIsRefusedNotTreatedAsAnonymous) {
  insert_listing_apps();
  for (const std::string path : {"/admin/app/get-all", "/admin/app/list", "/admin/app/page"}) {
    EXPECT_EQ(get(path, expired_token).body, error_body(401, "访问令牌已过期")) << path;
    EXPECT_EQ(get(path, std::string(32, '9')).body, error_body(401, "访问令牌不存在")) << path;
  }
}

TEST_F(CatalogueRead, FailedStatementsAreLoggedWithTheirTextAndAnsweredAs500) {
  log::install(std::nullopt);
  // With the table renamed, every statement that names it fails in PostgreSQL with 42P01,
  // undefined table.
  sql().exec("ALTER TABLE zem_app RENAME TO zem_app_away");
  StdoutCapture log;
  for (const std::string path :
       {"/admin/app/get-all", "/admin/app/list", "/admin/app/page", "/admin/app/get-app-details?appId=1"}) {
    // This must stay an EXPECT. An ASSERT would leave the test before the table gets its name
    // back, and the TRUNCATE that prepares the next test names zem_app.
    EXPECT_EQ(get(path, anonymous).body, error_body(500, "数据库错误")) << path;
  }
  // The capture ends before the checks below, so that their failure messages reach the real
  // standard output.
  log.restore();
  sql().exec("ALTER TABLE zem_app_away RENAME TO zem_app");
  const std::vector<std::string> errors = log.lines_with(" ERROR tarnwick_api: ");
  // One error line per request, in the order sent, since each call waits for its answer. The
  // indexing below relies on there being four, hence the ASSERT.
  ASSERT_EQ(errors.size(), 4u) << log.text();
  for (std::size_t i = 0; i < 3; ++i) {
    // The error is logged as a quoted value, so the quotes around the SQLSTATE appear with a
    // backslash before them.
    EXPECT_NE(errors[i].find(" e=\"Database(PgError { sqlstate: \\\"42P01\\\""), std::string::npos) << errors[i];
    EXPECT_NE(errors[i].find(" sql=\"SELECT "), std::string::npos) << errors[i];
  }
  // The third request is the page listing. Its logged statement is the count, and there is no
  // second error line for the rows: a failed count ends the request.
  EXPECT_NE(errors[2].find("SELECT COUNT(*) FROM zem_app a WHERE a.deleted=0"), std::string::npos) << errors[2];
  EXPECT_EQ(errors[3].find(" sql="), std::string::npos) << errors[3];  // details log the error only
}

// A caller that goes away while its statement waits for a lock takes the
// statement with it: the pool's connection is free again long before the
// statement timeout, while the lock is still held.
TEST_F(CatalogueRead, AClientThatLeavesCancelsItsStatement) {
  // A separate connection takes the lock in a transaction that stays open until the COMMIT below,
  // so the server's statement on zem_app has to wait.
  const auto locker = lock_app_table(*database_url());
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    HttpRequest request;
    request.target = "/admin-api/admin/app/page";
    request.headers = {{"Authorization", "Bearer " + admin_token}};
    boost::asio::write(client, boost::asio::buffer(to_raw(request)));
    // Leaving before the statement is really waiting would prove nothing about cancelling it, so
    // the test holds on until the database reports a waiter.
    wait_for_lock_waiters(sql(), [](long waiting) { return waiting > 0; });
    ASSERT_EQ(lock_waiters(sql()), 1);
    // A reset (a client that only ends its sending side still waits for
    // the answer). Closed here: the socket's destructor would undo the
    // linger option.
    client.set_option(boost::asio::socket_base::linger(true, 0));
    client.close();
  }
  // The lock is still held here, so the waiter cannot have gone by getting its turn. Moving the
  // COMMIT above this line would make the check pass without any cancellation.
  wait_for_lock_waiters(sql(), [](long waiting) { return waiting == 0; });
  EXPECT_EQ(lock_waiters(sql()), 0);
  locker->exec("COMMIT");
  // After the cancelled statement and the COMMIT, the server must still answer the same listing
  // normally.
  EXPECT_EQ(envelope(get("/admin/app/page")).at("code"), 0);
}

// A client that sends its next request while the first one waits for the
// database is still there: both are answered, in order.
TEST_F(CatalogueRead, AClientThatSendsItsNextRequestEarlyGetsBothAnswers) {
  const auto locker = lock_app_table(*database_url());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket client(io);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  // Kept alive, unlike to_raw()'s requests.
  const std::string page = "GET /admin-api/admin/app/page HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           admin_token + "\r\n\r\n";
  boost::asio::write(client, boost::asio::buffer(page));
  // The second request has to arrive while the first is still blocked, so it is sent only once the
  // lock wait is visible.
  wait_for_lock_waiters(sql(), [](long waiting) { return waiting > 0; });
  ASSERT_GT(lock_waiters(sql()), 0);
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(client, boost::asio::buffer(health));
  // There is no state to poll for here. The pause gives the server time to see the early bytes
  // while the first statement still waits, so that mistaking them for a departure would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  locker->exec("COMMIT");

  // Both reads share this buffer, because the first may already take in bytes of the second
  // answer. A fresh buffer for the second read would lose them.
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> first, second;
  boost::beast::http::read(client, buffer, first);
  boost::beast::http::read(client, buffer, second);
  EXPECT_EQ(first.result_int(), 200u);
  EXPECT_NE(first.body().find("\"code\":0"), std::string::npos) << first.body();
  EXPECT_EQ(second.result_int(), 200u);
  EXPECT_EQ(second.body(), "ok");
}

// Anonymous callers own nothing and have no favourites: the answer is empty
// and the database is never asked (this server has no pool at all).
TEST(CatalogueWithoutDatabase, AnonymousOwnAndFavouriteListingsAreEmpty) {
  // Default options give a server without a pool. A listing that tried to query could not come
  // back with these successful answers, so each 200 shows that the request ended before reaching
  // the database.
  TestServer server;
  ASSERT_EQ(server.pool(), nullptr);
  // Other filters and even the largest page number change nothing: an anonymous type=1 or type=2
  // is settled before they matter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/admin/app/list?type=1", "{\"code\":0,\"data\":[],\"msg\":\"\"}"},
      {"/admin/app/list?type=2&platform=iOS", "{\"code\":0,\"data\":[],\"msg\":\"\"}"},
      {"/admin/app/page?type=1", "{\"code\":0,\"data\":{\"list\":[],\"total\":0},\"msg\":\"\"}"},
      {"/admin/app/page?type=2&pageNo=9223372036854775807&name=x",
       "{\"code\":0,\"data\":{\"list\":[],\"total\":0},\"msg\":\"\"}"},
  };
  for (const auto& [target, body] : cases) {
    const auto answer = api_call(server.port(), "GET", target);
    EXPECT_EQ(answer.status, 200u) << target;
    EXPECT_EQ(answer.body, body) << target;
  }
}

// ------------------------------------------------------------- app details

TEST_F(CatalogueRead, DetailsAnswerTheWholeLiveTreeNewestVersionFirst) {
  insert_app(sql(), {.id = 201, .logo = "https://img.example/app.png"});
  insert_app(sql(), {.id = 202, .logo = "https://img.example/gone.png", .deleted = 1});
  // $3 is the version's own logo, $4 its preview screens, $5 the creation minute and $6 the
  // deleted flag. The rows cover a missing, an empty and a present logo.
  const std::string version =
      "INSERT INTO zem_app_info (id, app_name, platform, external_app_id, external_version_id, app_id, "
      "app_logo_url, preview_screens, create_time, update_time, creator, updater, deleted) VALUES ($1, 'App', "
      "'iOS', 'ext', 'ver', $2, $3, $4::jsonb, TIMESTAMP '2024-01-01' + make_interval(mins => $5::int), "
      "LOCALTIMESTAMP, "
      "'', '', $6)";
  sql().exec(version, {"301", "201", Cell{}, Cell{}, "10", "0"});
  sql().exec(version, {"302", "201", "", "[\"p\"]", "20", "0"});
  sql().exec(version, {"303", "201", "https://img.example/v3.png", "[]", "30", "0"});
  sql().exec(version, {"304", "201", Cell{}, Cell{}, "40", "1"});  // deleted
  sql().exec(version, {"305", "202", Cell{}, Cell{}, "10", "0"});  // of a deleted app
  sql().exec(version, {"306", "202", "https://img.example/own.png", Cell{}, "20", "0"});
  // Every section hangs on version 303; $3 is its place in the list and $4 its parent section.
  const std::string section =
      "INSERT INTO zem_app_section (id, name, actions, orders, app_info_id, parent_id, create_time, update_time, "
      "creator, updater, deleted) VALUES ($1, 'section', $2::jsonb, $3, 303, $4, LOCALTIMESTAMP, LOCALTIMESTAMP, '1', "
      "'1', "
      "$5)";
  sql().exec(section, {"401", Cell{}, "2", Cell{}, "0"});
  sql().exec(section, {"402", "[\"tap\"]", "1", "401", "0"});  // nested, still listed flat by orders
  sql().exec(section, {"403", Cell{}, "0", Cell{}, "1"});      // deleted
  const std::string screen =
      "INSERT INTO zem_screen (id, app_section_id, orders, screen_id, hotspot_x, create_time, update_time, creator, "
      "updater, deleted) VALUES ($1, 402, $2, 'uuid', 1.5, LOCALTIMESTAMP, LOCALTIMESTAMP, '1', '1', $3)";
  // Identifiers and orders run in opposite directions, so sorting by id would give 501 before 502
  // and fail.
  sql().exec(screen, {"501", "2", "0"});
  sql().exec(screen, {"502", "1", "0"});
  sql().exec(screen, {"503", "0", "1"});  // deleted

  // The expired token is sent on purpose: this listing answers it like any other caller.
  const auto answer = get("/admin/app/get-app-details?appId=201", expired_token);
  const auto parsed = envelope(answer);
  ASSERT_EQ(parsed.at("code"), 0) << answer.body;
  ASSERT_TRUE(keys_ascend(parsed));
  const auto& versions = parsed.at("data");
  EXPECT_EQ(ids_of(versions), (Ids{303, 302, 301}));
  EXPECT_EQ(versions.at(0).at("appLogoUrl"), "https://img.example/v3.png");
  EXPECT_EQ(versions.at(1).at("appLogoUrl"), "https://img.example/app.png");  // empty text falls back
  EXPECT_EQ(versions.at(2).at("appLogoUrl"), "https://img.example/app.png");  // NULL falls back
  EXPECT_EQ(versions.at(1).at("previewScreens"), boost::json::parse("[\"p\"]"));
  // Preview screens and categories that are NULL become empty arrays, whereas NULL section
  // actions, checked further down, stay null.
  EXPECT_EQ(versions.at(2).at("previewScreens"), boost::json::array());
  EXPECT_EQ(versions.at(2).at("allAppCategories"), boost::json::array());
  // A version without sections still carries the key, with an empty array. The same holds for a
  // section without screens.
  EXPECT_EQ(versions.at(1).at("appSections"), boost::json::array());

  const auto& sections = versions.at(0).at("appSections");
  EXPECT_EQ(ids_of(sections), (Ids{402, 401}));
  EXPECT_EQ(sections.at(0).at("parentId"), 401);
  EXPECT_EQ(sections.at(0).at("actions"), boost::json::parse("[\"tap\"]"));
  EXPECT_TRUE(sections.at(1).at("actions").is_null());
  EXPECT_EQ(ids_of(sections.at(0).at("screens")), (Ids{502, 501}));
  EXPECT_EQ(sections.at(1).at("screens"), boost::json::array());
  EXPECT_NE(answer.body.find("\"hotspotType\":null,\"hotspotWidth\":null,\"hotspotX\":1.5,"), std::string::npos);

  // A deleted app's versions are still there, with no logo to fall back on.
  const auto of_deleted = envelope(get("/admin/app/get-app-details?appId=202", anonymous));
  EXPECT_EQ(ids_of(of_deleted.at("data")), (Ids{306, 305}));
  EXPECT_EQ(of_deleted.at("data").at(0).at("appLogoUrl"), "https://img.example/own.png");
  // The deleted app does have a logo in its row, but it must not be used as the fallback.
  EXPECT_TRUE(of_deleted.at("data").at(1).at("appLogoUrl").is_null());

  // An unknown app is an empty success, not an error; only a missing or unreadable appId is
  // rejected.
  EXPECT_EQ(get("/admin/app/get-app-details?appId=999", anonymous).body, "{\"code\":0,\"data\":[],\"msg\":\"\"}");
  for (const std::string target : {"/admin/app/get-app-details", "/admin/app/get-app-details?appId=abc"}) {
    const auto rejected = get(target, anonymous);
    EXPECT_EQ(rejected.status, 400u) << target;
    EXPECT_TRUE(rejected.body.starts_with("Failed to deserialize query string: ")) << rejected.body;
  }
}

// -------------------------------------------------------------- categories

TEST_F(CatalogueRead, CategoriesComeInDisplayOrderWithEmptyDocumentsForNull) {
  // $5 fills both synonyms and example_screens_json, so one NULL tests the default of two columns.
  const std::string category =
      "INSERT INTO zem_app_category (id, display_name, order_num, hidden, synonyms, content_counts_json, "
      "example_screens_json, deleted) VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $5::jsonb, $7)";
  sql().exec(category, {"11", "Eleven", "2", "0", "[\"s\"]", "{\"apps\":3}", "0"});
  sql().exec(category, {"13", "Thirteen", "1", "0", "[]", "{}", "0"});
  // Shares order 1 with category 13 and is inserted after it, yet is expected first: ties are
  // settled by the lower id.
  sql().exec(category, {"12", "Twelve", "1", "1", Cell{}, Cell{}, "0"});    // hidden, NULL documents
  sql().exec(category, {"14", "Fourteen", "0", "0", Cell{}, Cell{}, "1"});  // deleted

  // Neither the unknown query key nor the expired token gets this request refused.
  const auto answer = get("/admin/app-category/list-all?ignored=1", expired_token);
  const auto parsed = envelope(answer);
  ASSERT_EQ(parsed.at("code"), 0);
  ASSERT_TRUE(keys_ascend(parsed));
  EXPECT_EQ(ids_of(parsed.at("data")), (Ids{12, 13, 11}));
  // Twelve was stored with NULL documents. The counts default to an empty object, while synonyms
  // and example screens default to empty arrays. A hidden category is listed all the same, with
  // its flag set.
  EXPECT_NE(
      answer.body.find("{\"contentCountsJson\":{},\"createTime\":null,\"definition\":null,\"displayName\":\"Twelve\","
                       "\"exampleScreensJson\":[],\"hidden\":1,\"id\":12,\"orderNum\":1,\"parentId\":null,"
                       "\"platformType\":null,\"route\":null,\"slug\":null,\"synonyms\":[]}"),
      std::string::npos)
      << answer.body;
  EXPECT_EQ(parsed.at("data").at(2).at("contentCountsJson"), boost::json::parse("{\"apps\":3}"));
}

// An answer of several megabytes, larger than the socket buffers can hold,
// to a client that reads nothing for a while: what the first write could not
// place follows once the client reads, and the connection carries on.
TEST_F(CatalogueRead, AnAnswerLargerThanTheSocketBuffersArrivesWhole) {
  // The definitions alone come to 12000 × 600 = 7.2 million bytes, which is where the lower bound
  // of 6,000,000 on the body comes from.
  sql().exec(
      "INSERT INTO zem_app_category (id, display_name, definition, order_num, hidden, deleted) "
      "SELECT n, 'Category ' || n, repeat('d', 600), n, 0, 0 FROM generate_series(1, 12000) AS n");
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  // Opened by hand so that the small receive buffer is set before connecting; the TCP window is
  // negotiated during the handshake.
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect({asio::ip::make_address("127.0.0.1"), port()});
  const std::string request = "GET /admin-api/admin/app-category/list-all HTTP/1.1\r\nHost: a\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  // Reading nothing for a moment lets the buffers on both sides fill, so the server's write has to
  // stop partway.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast limits a response body to 8 MB by default, and this answer can exceed that once keys and
  // names are added to the definitions.
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(socket, buffer, parser);
  const auto& answer = parser.get();
  ASSERT_EQ(answer.result_int(), 200u);
  EXPECT_GT(answer.body().size(), 6'000'000u);
  const auto parsed = boost::json::parse(answer.body());
  EXPECT_EQ(parsed.at("data").as_array().size(), 12000u);
  // A second request on the same connection is answered correctly only if the large body was sent
  // to its exact length and the connection was kept open.
  asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: a\r\n\r\n")));
  bhttp::response<bhttp::string_body> next;
  bhttp::read(socket, buffer, next);
  EXPECT_EQ(next.body(), "ok");
}

// Statement texts joined at compile time come out whole and NUL-terminated.
inline constexpr std::string_view piece_a = "SELECT ";
inline constexpr std::string_view piece_b = "1";
// An empty piece in the middle must add nothing to the joined text.
inline constexpr std::string_view piece_c = "";
static_assert(api::joined_sql<piece_a, piece_c, piece_b> == "SELECT 1");
// "SELECT " has 7 characters and "1" adds one, so index 8 is just past the view's end, where the
// terminator must stand for code that takes data() as a C string.
static_assert(api::joined_sql<piece_a, piece_b>.data()[8] == '\0');

}  // namespace
}  // namespace tarnwick::testing
