// Request ids through a real socket: the caller's X-Request-Id is echoed when
// usable and replaced otherwise, every kind of answer carries one, and the
// log lines written while a request is handled name it.

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/ip_network.hpp"
#include "host/logging.hpp"
#include "host/request_id.hpp"
#include "support/http_client.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

// Checks the shape only, 32 lowercase hex digits; that ids differ from one another is checked by
// the callers' set.
bool looks_fresh(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RequestId, UsableIdsAreEchoedOthersReplaced) {
  TestServer server;
  struct Case {
    const char* name;
    std::string offered;
    bool echoed;
  };
  // The echoed cases mark the limits of a usable id: 1 to 128 characters, each from "!" (0x21) to
  // "~" (0x7e). The others step just outside, by length or by a single byte such as a space or
  // tab.
  const std::vector<Case> cases = {
      {"one character", "a", true},
      {"visible ASCII edges", "!~", true},
      {"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"128 characters", std::string(128, 'x'), true},
      {"empty", "", false},
      {"129 characters", std::string(129, 'x'), false},
      {"inner space", "abc def", false},
      {"non-ASCII byte", "abc\xc3\xa9", false},
      {"tab", "abc\tdef", false},
  };
  std::set<std::string> fresh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(server.port(), {.target = "/health", .headers = {{"X-Request-Id", c.offered}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    // Exactly one header, so a replacement must not be sent beside the offered id. This also makes
    // the dereference below valid.
    ASSERT_EQ(answer->count("x-request-id"), 1u);
    const std::string id = *answer->header("x-request-id");
    if (c.echoed) {
      EXPECT_EQ(id, c.offered);
    } else {
      EXPECT_TRUE(looks_fresh(id)) << id;
      fresh.insert(id);
    }
  }
  // Without the header: a fresh id each time, never repeated.
  for (int i = 0; i < 3; ++i) {
    auto answer = send(server.port(), {.target = "/health"});
    ASSERT_TRUE(answer && answer->header("x-request-id"));
    EXPECT_TRUE(looks_fresh(*answer->header("x-request-id")));
    fresh.insert(*answer->header("x-request-id"));
  }
  // Five ids replaced in the table plus three requests without the header make 8. The set drops
  // repeats, so any id issued twice would lower the count.
  EXPECT_EQ(fresh.size(), 8u);
}

TEST(RequestId, EveryKindOfAnswerCarriesIt) {
  TestServer server;
  struct Case {
    const char* name;
    HttpRequest request;
    unsigned status;
  };
  // The cases end at different stages of handling, from a normal answer to a request refused with
  // 400 for its two Host headers, and the id has to survive each of them.
  const std::vector<Case> cases = {
      {"health", {.target = "/health"}, 200},
      {"unknown path", {.target = "/nowhere"}, 404},
      {"wrong method", {.method = "DELETE", .target = "/admin-api/admin/app/page"}, 405},
      {"API answer", {.target = "/admin-api/system/auth/get-user-info"}, 200},
      {"preflight",
       {.method = "OPTIONS",
        .target = "/admin-api/admin/app/page",
        .headers = {{"Origin", "http://allowed.example"}, {"Access-Control-Request-Method", "GET"}}},
       200},
      {"stored file", {.target = "/files/missing.png"}, 404},
      {"two hosts, refused after the head", {.target = "/health", .headers = {{"Host", "a"}, {"Host", "b"}}}, 400},
  };
  // Taken by copy because the table is const and each request gets one more header.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The first two letters of the name make the id, "id-he" for "health" and "id-un" for "unknown
    // path". A new case needs a name of at least two characters, and a distinct pair keeps its id
    // distinct.
    c.request.headers.emplace_back("X-Request-Id", std::string("id-") + c.name[0] + c.name[1]);
    auto answer = send(server.port(), c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("x-request-id"), std::string("id-") + c.name[0] + c.name[1]);
  }
}

TEST(RequestId, LogLinesOfTheRequestNameIt) {
  TestServer server({.adjust = [](TestServerConfig& config) {
    config.ip_allowlist = {*parse_ip_network("10.0.0.0/8")};
  }});
  log::install("tarnwick_api=info,http=debug");
  StdoutCapture capture;
  auto refused = send(server.port(), {.target = "/health", .headers = {{"X-Request-Id", "refused-1"},
                                                                        {"X-Forwarded-For", "192.0.2.1"}}});
  // No id is offered here, so the log lines have to be matched against the one the answer carries.
  auto passed = send(server.port(), {.target = "/health", .headers = {{"X-Forwarded-For", "10.0.0.1"}}});
  // The trace's last line follows the answer.
  for (int i = 0; i < 200 && capture.lines_with("finished processing request").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above lasts at most about two seconds (200 times 10 ms). Output and log settings are
  // put back before the first ASSERT, because a failing ASSERT leaves the test at once and would
  // skip a later reset.
  capture.restore();
  log::install(std::nullopt);
  ASSERT_TRUE(refused && passed);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->header("x-request-id"), "refused-1");

  // The allowlist's warning, written by the connection while it handles it.
  const auto warned = capture.lines_with("request blocked by IP allowlist");
  ASSERT_EQ(warned.size(), 1u);
  // The leading space and ends_with require the id to be a separate last item on the line, not
  // just text somewhere in it.
  EXPECT_TRUE(warned[0].ends_with(" request_id=refused-1")) << warned[0];
  // Both trace lines of the admitted request carry its fresh id.
  const std::string id = *passed->header("x-request-id");
  // Searching by id rather than by message leaves out lines of the refused request, and the two
  // hits must come in the order start, finish.
  const auto traced = capture.lines_with("request_id=" + id);
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_NE(traced[0].find("started processing request"), std::string::npos);
  EXPECT_NE(traced[1].find("finished processing request"), std::string::npos);
  // Code outside any connection has no request.
  EXPECT_EQ(log::current_context(), nullptr);
}

TEST(RequestId, FreshIdsAndTheUsableRule) {
  EXPECT_NE(http::fresh_request_id(), http::fresh_request_id());
  EXPECT_TRUE(http::is_usable_request_id(std::string(128, '~')));
  // 0x7f is the first value above "~", so together with the line before it this fixes the upper
  // edge.
  EXPECT_FALSE(http::is_usable_request_id(std::string(1, '\x7f')));
  // Built with a count, this is a string of one NUL byte and not an empty one, so it is the byte
  // that is refused and not the length.
  EXPECT_FALSE(http::is_usable_request_id(std::string(1, '\0')));
}

}  // namespace
}  // namespace tarnwick::testing
