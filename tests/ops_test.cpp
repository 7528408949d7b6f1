// The ops listener of the real binary (OPS_BIND): its four paths, readiness
// with the features' checks, the metrics a scripted sequence of requests
// moves (checked by promtool when present), JSON log lines, and no extra port
// without the setting.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/ops_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Gives the file's bytes unchanged: binary mode and stream-buffer iterators skip no whitespace and
// convert no line ends, so the result can be compared byte for byte. A file that cannot be opened
// gives an empty string and no error.
std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// One service process is shared by the tests of this suite, which reach it through the ports in
// the static members. Its state carries over from test to test: a test that moves the storage
// directory has to put it back, and counters can be compared only as differences between two
// scrapes.
class OpsListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a database no process is started and service_ stays null; SetUp then skips the test
    // before its body could use the pointer.
    if (pg_url_base().empty()) return;
    port_ = free_port();
    ops_port_ = free_port();
    auto env = ops_environment(fresh_database("ops_test"), port_, ops_port_);
    // The log test parses this process's output as JSON and counts the lines of the http target,
    // so it depends on both settings here.
    env["VORN_LOG_FORMAT"] = "json";
    env["VORN_LOG"] = "tarnwick_api=info,http=debug";
    service_ = new ServiceProcess(env);
    // The second wait is not entered when the first one times out. ADD_FAILURE records the failure
    // without throwing, and service_ stays set, so the teardown still ends the process.
    if (!service_->wait_for_output("ops listener starting", 30s) ||
        !service_->wait_for_output("Tarnwick Vorn API starting", 5s))
      ADD_FAILURE() << service_->output() << service_->errors();
  }
  static void TearDownTestSuite() {
    // After a run without a database this deletes a null pointer, which does nothing.
    delete service_;
    service_ = nullptr;
  }
  // The environment is asked again here because a return from the suite's set-up does not skip
  // anything; a skip in SetUp keeps the test body from running.
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  }

  // Throws where a test would assert: ASSERT macros return without a value and so cannot stand in
  // a function that returns a string. GoogleTest reports the exception as a failure of the calling
  // test.
  static std::string scrape() {
    auto answer = send(ops_port_, {.target = "/metrics"});
    if (!answer || answer->status != 200) throw std::runtime_error("scrape failed");
    return answer->body;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the process and its
  // ports have to outlive them.
  static inline ServiceProcess* service_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline unsigned short ops_port_ = 0;
};

TEST_F(OpsListener, ServesItsPathsOnly) {
  // A null content_type or body means that the field is not compared. An empty body is a real
  // expectation: the 404 rows demand an answer without any content.
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* content_type;
    const char* body;
  };
  // Method and path have to match exactly: POST /livez and GET /livez/ are both 404. So is
  // /health, a path that the main listener does answer.
  const std::vector<Case> cases = {
      {"GET", "/livez", 200, "text/plain; charset=utf-8", "ok"},
      {"GET", "/readyz", 200, "text/plain; charset=utf-8", "ready"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {"GET", "/openapi.json", 200, "application/json", nullptr},
      {"GET", "/health", 404, nullptr, ""},
      {"GET", "/admin-api/system/auth/get-user-info", 404, nullptr, ""},
      {"POST", "/livez", 404, nullptr, ""},
      {"OPTIONS", "/metrics", 404, nullptr, ""},
      {"GET", "/livez/", 404, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = send(ops_port_, {.method = c.method, .target = c.target});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.content_type) {
      EXPECT_EQ(answer->header("content-type"), c.content_type);
    }
    if (c.body) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
  auto description = send(ops_port_, {.target = "/openapi.json"});
  ASSERT_TRUE(description);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message below and not two
  // whole documents.
  EXPECT_TRUE(description->body == file_bytes(std::string(TARNWICK_SOURCE_DIR) + "/docs/openapi.json"))
      << "the served description differs from docs/openapi.json";
  // Both listeners, nothing else.
  EXPECT_EQ(listening_sockets(service_->pid()), 2u);
}

// Readiness asks the database, then the checks the features registered: a
// storage directory gone makes the listener unready with its reason, and
// ready again once it is back.
TEST_F(OpsListener, ReadinessRunsTheRegisteredChecks) {
  const std::string dir = service_->directory() + "/uploads";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  // The three probes are collected first and judged after the directory is back. An assertion that
  // left the test in between would leave the shared service unready for the tests that follow.
  std::filesystem::rename(dir, dir + "-away");
  const auto missing = send(ops_port_, {.target = "/readyz"});
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // probe. It shows that the path's mere existence does not satisfy the check.
  std::ofstream(dir) << "a file where the directory was";
  const auto not_a_directory = send(ops_port_, {.target = "/readyz"});
  // The file has to go before the rename: a directory cannot be renamed onto a regular file, and
  // std::filesystem::rename would throw.
  std::filesystem::remove(dir);
  std::filesystem::rename(dir + "-away", dir);
  const auto back = send(ops_port_, {.target = "/readyz"});
  for (const auto& answer : {missing, not_a_directory}) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(answer->body, "storage directory missing");
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200u);
  EXPECT_EQ(back->body, "ready");
}

TEST_F(OpsListener, MetricsMoveByWhatTheRequestsCaused) {
  // The counters have run since the process started and other tests may have moved them, so this
  // scrape is the baseline for the differences below.
  const auto before = parse_exposition(scrape());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(port_, {.target = "/health"})->status, 200u);
  ASSERT_EQ(send(port_, {.target = "/nowhere"})->status, 404u);
  // The API reports its errors inside an HTTP 200. This one request therefore moves two series in
  // the table: the route's count with status 200 and the API answers with code 401.
  auto api = send(port_, {.target = "/admin-api/system/auth/get-user-info"});
  ASSERT_TRUE(api);
  ASSERT_NE(api->body.find("\"code\":401"), std::string::npos) << api->body;
  // A failed sign-in and a stored file that is not there.
  auto login = send(port_, {.method = "POST",
                            .target = "/admin-api/system/auth/login",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = R"({"username":"admin","password":"not-the-password"})"});
  ASSERT_TRUE(login);
  ASSERT_NE(login->body.find("\"code\":400"), std::string::npos) << login->body;
  ASSERT_EQ(send(port_, {.target = "/files/missing.png"})->status, 404u);
  // The raw text is kept beside the parsed samples because the build information and promtool are
  // checked against it.
  const std::string text = scrape();
  const auto after = parse_exposition(text);

  // A series missing from a scrape counts as 0. One that first appears after three requests thus
  // gives 3 - 0 = 3, and a row that expects 0 also passes when the series is in neither scrape.
  const auto delta = [&](const std::string& series) {
    const auto was = before.find(series);
    const auto now = after.find(series);
    return (now == after.end() ? 0.0 : now->second) - (was == before.end() ? 0.0 : was->second);
  };
  struct Expected {
    std::string series;
    double change;
  };
  // The unknown path /nowhere is counted under the route "other", and the missing file under
  // /files without its name. Histogram buckets are cumulative, so the +Inf bucket moves by the
  // same 3 as the count. The rows with 0 pin what must not move: a wrong password is a login
  // failure but not a blocked login, and a 404 sends no file bytes.
  const std::vector<Expected> expected = {
      {R"(tarnwick_http_requests_total{route="/health",method="GET",status="200"})", 3},
      {R"(tarnwick_http_requests_total{route="other",method="GET",status="404"})", 1},
      {R"(tarnwick_http_requests_total{route="/admin-api/system/auth/get-user-info",method="GET",status="200"})", 1},
      {R"(tarnwick_http_request_duration_seconds_count{route="/health"})", 3},
      {R"(tarnwick_http_request_duration_seconds_bucket{route="/health",le="+Inf"})", 3},
      {R"(tarnwick_http_request_duration_seconds_count{route="other"})", 1},
      {R"(tarnwick_api_answers_total{code="401"})", 1},
      {R"(tarnwick_api_answers_total{code="400"})", 1},
      {R"(tarnwick_api_answers_total{code="0"})", 0},
      {R"(tarnwick_http_requests_total{route="/admin-api/system/auth/login",method="POST",status="200"})", 1},
      {"tarnwick_login_failures_total", 1},
      {"tarnwick_login_blocked_total", 0},
      {R"(tarnwick_http_requests_total{route="/files",method="GET",status="404"})", 1},
      {R"(tarnwick_file_answers_total{status="404"})", 1},
      {"tarnwick_file_sent_bytes_total", 0},
      {"tarnwick_uploads_total", 0},
      {"tarnwick_http_requests_in_flight", 0},
  };
  // Exact comparison of doubles works here because small whole numbers and their differences are
  // represented exactly.
  for (const auto& e : expected) EXPECT_EQ(delta(e.series), e.change) << e.series;

  // The families that do not depend on traffic.
  for (const char* series : {R"(tarnwick_db_pool_connections{state="idle"})", "tarnwick_db_pool_waiting_callers",
                             "tarnwick_process_start_time_seconds", "tarnwick_process_resident_memory_bytes",
                             "tarnwick_process_open_fds", "tarnwick_process_cpu_seconds_total",
                             "tarnwick_http_open_connections"})
    EXPECT_TRUE(after.contains(series)) << series;
  EXPECT_GT(after.at("tarnwick_process_resident_memory_bytes"), 0);
  // The value has to be in seconds since the Unix epoch; a start time counted from boot would be
  // far below this bound.
  EXPECT_GT(after.at("tarnwick_process_start_time_seconds"), 1.7e9);
  EXPECT_NE(text.find("tarnwick_build_info{version=\"1.0.0\",commit=\""), std::string::npos);

  // Placed after the other checks on purpose of order: a skip does not undo failures already
  // recorded, so the test still fails if one of them did.
  if (!std::filesystem::exists("/usr/bin/promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): exposition not checked by it";
  }
  const std::string path = service_->directory() + "/scrape.txt";
  // The unnamed stream is flushed and closed at the end of this statement, before promtool reads
  // the file.
  std::ofstream(path) << text;
  // Both output streams of promtool go to a file beside the scrape, which is read back only to
  // explain a failure.
  const std::string command = "/usr/bin/promtool check metrics < " + path + " > " + path + ".out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << file_bytes(path + ".out");
}

TEST_F(OpsListener, LogLinesAreJsonAndNameTheRequest) {
  // The service takes over the request id it is sent, returns it as a header and logs it, so a
  // fixed id picks this request's lines out of the shared output.
  auto answer = send(port_, {.target = "/health", .headers = {{"X-Request-Id", "ops-json-1"}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("x-request-id"), "ops-json-1");
  // Both trace lines; the last follows the answer.
  const auto occurrences = [](const std::string& text, const std::string& part) {
    // The search resumes one character after each hit, so overlapping occurrences would count as
    // well.
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  };
  // A timeout is not reported here: the loop just ends, and the count of named lines at the end of
  // the test fails instead.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (occurrences(service_->output(), "\"request_id\":\"ops-json-1\"") < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  // The output is read from the start of the process, so the start-up lines and those of other
  // requests have to be valid JSON objects too.
  std::istringstream lines(service_->output());
  std::size_t parsed = 0, named = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    boost::system::error_code ec;
    // With an error code passed in, the parser reports bad input through it and does not throw, so
    // the assertion fails with the offending line in its trace.
    const auto value = boost::json::parse(line, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(value.is_object());
    const auto& object = value.as_object();
    for (const char* key : {"timestamp", "level", "target", "message"})
      EXPECT_TRUE(object.contains(key) && object.at(key).is_string()) << key;
    ++parsed;
    // The request id is optional, unlike the four keys above: if_contains gives null for lines
    // that have none, and these are passed over.
    if (const auto* id = object.if_contains("request_id"); id && id->is_string() && id->as_string() == "ops-json-1") {
      ++named;
      EXPECT_EQ(std::string(object.at("target").as_string()), "http");
    }
  }
  EXPECT_GE(parsed, 3u);
  EXPECT_EQ(named, 2u);  // the trace's start and finish lines
}

TEST(OpsListenerOff, NoExtraPortWithoutTheSetting) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  // With 0 as the ops port the service is expected to run its main listener alone. The test checks
  // this twice, by the log text and by the number of listening sockets.
  ServiceProcess service(ops_environment(fresh_database("ops_off_test"), free_port(), 0));
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 30s)) << service.errors();
  EXPECT_EQ(service.output().find("ops listener"), std::string::npos);
  // The main listener is bound right after the start line.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listening_sockets(service.pid()) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(listening_sockets(service.pid()), 1u);
}

// The IP allowlist holds on the ops listener as on the main one.
TEST(OpsListenerOff, AllowlistRefusesPeersOutsideIt) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  const unsigned short ops_port = free_port();
  auto environment = ops_environment(fresh_database("ops_allowlist_test"), free_port(), ops_port);
  environment["IP_ALLOWLIST"] = "10.0.0.0/8";
  ServiceProcess service(environment);
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 30s)) << service.errors();
  // Loopback peers are trusted to name the client they forward for.
  std::optional<HttpAnswer> answer;
  // The start line can appear before the port accepts connections, so failed attempts are
  // repeated: 200 pauses of 50 ms make about 10 s. Any answer ends the loop, whatever its status.
  for (int attempt = 0; attempt < 200 && !answer; ++attempt) {
    try {
      answer = send(ops_port, {.target = "/livez", .headers = {{"X-Forwarded-For", "192.168.1.5"}}});
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403u);
  EXPECT_EQ(send(ops_port, {.target = "/livez", .headers = {{"X-Forwarded-For", "10.1.2.3"}}})->status, 200u);
}

TEST(OpsListenerOff, InvalidSettingsStopStartup) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // The error output is compared whole, so extra lines fail the test too. The first row shows that
  // a host name is not accepted as the address part, and that the cause is printed below the
  // error.
  const std::vector<Case> cases = {
      {"OPS_BIND", "localhost:9778", "Error: OPS_BIND must be ADDRESS:PORT\n\nCaused by:\n    invalid IP address syntax\n"},
      {"VORN_LOG_FORMAT", "yaml", "Error: VORN_LOG_FORMAT must be text or json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // No skip is needed, as no database has to answer at this URL: the expected text is the
    // setting's own error, so the process must stop on it before a connection failure could be
    // reported.
    auto env = ops_environment("postgresql://postgres@127.0.0.1:1/none", free_port(), 0);
    env[c.key] = c.value;
    ServiceProcess service(env);
    // Waiting for the exit first means that the error output is complete when it is compared.
    ASSERT_EQ(service.wait_exit(20s), 1);
    EXPECT_EQ(service.errors(), c.error);
  }
}

}  // namespace
}  // namespace tarnwick::testing
