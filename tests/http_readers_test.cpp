// What the HTTP layer answers itself before a handler runs, through a real
// socket: unreadable bodies and query strings, the body limit, routing's
// 404/405 and HEAD.

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;

// The tests use these routes for what they read: the first two take a JSON body, while screen_page
// takes its input from the query string and answers without reading a body.
constexpr const char* login = "/admin-api/system/auth/login";
constexpr const char* screen_create = "/admin-api/admin/screen/create";
constexpr const char* screen_page = "/admin-api/admin/screen/page";

// GoogleTest builds a new fixture object for each test, so every test that isn't skipped starts
// its own server on a database from fresh_database.
class HttpReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the null server is not
    // dereferenced.
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
    server = std::make_unique<TestServer>(TestServerOptions{.database_url = fresh_database("http_readers_test")});
  }
  // The result is empty when there is no answer, so callers assert on it before using ->.
  std::optional<HttpAnswer> post(const char* target, std::string body, std::string content_type) {
    return send(server->port(), {.method = "POST", .target = target, .headers = {{"Content-Type", content_type}}, .body = body});
  }
  std::unique_ptr<TestServer> server;
};

// Only the start of the body is compared, which leaves the parser's own detail after the colon
// free to change.
struct Rejection {
  const char* name;
  const char* target;
  const char* content_type;
  std::string body;
  unsigned status;
  const char* body_prefix;
};

TEST_F(HttpReadersTest, UnreadableBodiesAreAnsweredInPlainTextBeforeTheHandler) {
  // The status tells how far reading got: 415 for the wrong content type, 400 for text that is not
  // JSON, 422 for valid JSON of the wrong shape. The last case gets 422 and not 415, so a +json
  // content type counts as JSON.
  const std::vector<Rejection> cases = {
      {"malformed json", login, "application/json", "{", 400, "Failed to parse the request body as JSON: "},
      // The body is read before the caller is identified: no 401 envelope.
      {"malformed json without token", screen_create, "application/json", "{", 400,
       "Failed to parse the request body as JSON: "},
      {"not json content type", login, "text/plain", R"({"username":"a","password":"b"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"typed body that does not fit", login, "application/json", R"({"username":1,"password":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"typed body missing a field", login, "application/vnd.api+json", R"({"username":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post(c.target, c.body, c.content_type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(answer->body.starts_with(c.body_prefix)) << answer->body;
  }
}

TEST_F(HttpReadersTest, QueryStringsThatDoNotFitAreRejected) {
  // In order: letters for a number, a known key given twice, a value that decodes to " 1" with a
  // leading space, and a number beyond 32 bits.
  for (const char* query : {"?pageNo=abc", "?pageNo=1&pageNo=2", "?pageSize=%201", "?categoryType=99999999999"}) {
    auto answer = send(server->port(), {.target = std::string(screen_page) + query});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u) << query;
    EXPECT_TRUE(answer->body.starts_with("Failed to deserialize query string: ")) << query << answer->body;
  }
  // %2B decodes to a plus sign, so pageNo arrives as "+2" and is accepted. Unknown keys are
  // ignored even when repeated, unlike the repeated pageNo above.
  auto fine = send(server->port(), {.target = std::string(screen_page) + "?pageNo=%2B2&unknown=1&unknown=2"});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->body.starts_with(R"({"code":0,)")) << fine->body;
}

TEST_F(HttpReadersTest, BodyLimitAppliesOnlyToRoutesThatReadABody) {
  // 100 MiB plus one byte: 100 * 1048576 + 1.
  const std::string over = std::to_string(104857601);
  // Only the head is sent, so the 413 has to come from the declared length.
  auto refused = send_raw(server->port(), "POST " + std::string(login) +
                                              " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                              "Content-Length: " + over + "\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");

  // The same size sent in full to a route that reads no body is served.
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  asio::write(socket, asio::buffer("GET " + std::string(screen_page) + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + over +
                                   "\r\n\r\n"));
  const std::string block(1 << 20, 'x');
  std::size_t left = 104857601;
  // One hundred full blocks and a last write of one byte match the declared length exactly. These
  // writes throw on error, so a connection closed midway fails the test.
  while (left) {
    const std::size_t n = std::min(left, block.size());
    asio::write(socket, asio::buffer(block.data(), n));
    left -= n;
  }
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> answer;
  boost::beast::http::read(socket, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_TRUE(answer.body().starts_with(R"({"code":0,)"));
}

TEST_F(HttpReadersTest, RoutingMatchesExactlyAndNamesAllowedMethods) {
  auto wrong_method = send(server->port(), {.target = login});
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405u);
  EXPECT_EQ(wrong_method->header("allow"), "POST");
  EXPECT_EQ(wrong_method->body, "");

  // A GET route also answers HEAD, so both are listed. The comparison is exact, including the
  // order and the missing space.
  auto get_route = send(server->port(), {.method = "DELETE", .target = screen_page});
  ASSERT_TRUE(get_route);
  EXPECT_EQ(get_route->header("allow"), "GET,HEAD");

  // The prefix is missing, a slash is added, or the case differs. Method and body would suit the
  // login route, so the path alone causes the 404.
  for (const char* target : {"/system/auth/login", "/admin-api/system/auth/login/", "/ADMIN-API/system/auth/login"}) {
    auto missing = post(target, R"({"username":"a","password":"b"})", "application/json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u) << target;
    EXPECT_EQ(missing->body, "");
  }

  auto head = send(server->port(), {.method = "HEAD", .target = screen_page});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  // HEAD announces the length of the body a GET would return, though no body follows.
  EXPECT_NE(head->header("content-length"), "0");
}

}  // namespace
}  // namespace tarnwick::testing
