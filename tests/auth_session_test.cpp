// Sessions through a real socket and a real database: sign-in with its
// failed-attempt blocking, issuance failures, refresh rotation (also under
// concurrency), expiry, logout and the user profile.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "auth/login_attempts.hpp"
#include "auth_fixture.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* marker = "fwap-drkacm-q8";
constexpr const char* cookie_flags = "; HttpOnly; SameSite=Strict; Secure";
constexpr const char* cleared_cookie = "tarnwick_refresh=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure";
constexpr const char* wrong_credentials = "账号或密码不正确";
// A successful sign-in or refresh; captures the access token and its expiry.
const std::regex token_answer(
    R"re(\{"code":0,"data":\{"accessToken":"([0-9a-f]{32})","expiresTime":"([^"]+)","userId":1\},"msg":""\})re");

// A monotonic clock that moves only when told to, shared with the server.
class FakeClock {
 public:
  auth::LoginAttempts::ClockFn fn() const {
    return [offset = offset_, base = base_] { return base + std::chrono::milliseconds(offset->load()); };
  }
  void advance(std::chrono::milliseconds step) { *offset_ += step.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  auth::MonotonicClock::time_point base_ = auth::MonotonicClock::now();
};

// Each test starts its own server, so that it can choose the server's clock.
class AuthSessionTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { open_database("auth_test"); }

  void arrange() override {
    reset_auth_tables(sql());
  }

  // A server whose failed-login table runs on `clock`.
  std::unique_ptr<TestServer> server_on(const FakeClock& clock) {
    return std::make_unique<TestServer>(TestServerOptions{
        .database_url = database_url(),
        .adjust =
            [fn = clock.fn()](TestServerConfig& config) {
              config.sessions.login_attempts = std::make_shared<auth::LoginAttempts>(fn);
            },
    });
  }
};

class AuthServerTest : public AuthSessionTest {
 protected:
  TestServer server{{.database_url = database_url(), .max_connections = 8}};
  std::uint16_t port() const { return server.port(); }
};

// ---------------------------------------------------------------- sign-in --

TEST_F(AuthServerTest, LoginAnswersTokensAndStoresBothRows) {
  const HttpAnswer answer = post_login(port(), admin_username, admin_password);
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  std::smatch body;
  ASSERT_TRUE(std::regex_match(answer.body, body, token_answer)) << answer.body;
  const std::string access_token = body[1];
  const std::string expires_time = body[2];

  ASSERT_EQ(answer.count("set-cookie"), 1u);
  const std::string set_cookie = *answer.header("set-cookie");
  const SetCookie cookie = parse_set_cookie(set_cookie);
  ASSERT_TRUE(std::regex_match(cookie.token, std::regex("[0-9a-f]{32}"))) << set_cookie;
  EXPECT_NE(cookie.token, access_token);
  // Built a moment after issue from a 30-day lifetime.
  EXPECT_TRUE(cookie.max_age == 2591999 || cookie.max_age == 2592000) << set_cookie;
  EXPECT_EQ(set_cookie,
            "tarnwick_refresh=" + cookie.token + "; Path=/; Max-Age=" + std::to_string(cookie.max_age) + cookie_flags);

  const Rows refresh = sql().rows(
      "SELECT id, user_id, user_type, client_id, scopes, creator, updater, deleted, "
      "expires_time - create_time = interval '30 days', create_time = update_time, create_time "
      "FROM system_oauth2_refresh_token WHERE refresh_token = $1",
      {cookie.token});
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0], (std::vector<Cell>{refresh[0][0], "1", "2", "default", "[]", marker, marker, "0", "t", "t",
                                           refresh[0][10]}));

  // The access row is linked to the refresh token, issued at the same moment,
  // and expires when the body says (the setting's 900 s after issue).
  const Rows access = sql().rows(
      "SELECT id, refresh_token, user_id, user_type, client_id, scopes, creator, updater, deleted, "
      "expires_time - create_time = interval '900 seconds', create_time = update_time, create_time = $2::timestamp, "
      "expires_time = $3::timestamp FROM system_oauth2_access_token WHERE access_token = $1",
      {access_token, *refresh[0][10], expires_time});
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0], (std::vector<Cell>{access[0][0], cookie.token, "1", "2", "default", "[]", marker, marker, "0",
                                          "t", "t", "t", "t"}));
  EXPECT_NE(access[0][0], refresh[0][0]);
  EXPECT_EQ(sql().count("system_oauth2_access_token"), 1);
  EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 1);

  EXPECT_EQ(envelope(get_user_info(port(), access_token)).at("code").as_int64(), 0);
}

TEST_F(AuthServerTest, WrongUserNameAndWrongPasswordAreAnsweredAlike) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"wrong_password", admin_username, "correct-horse-battery-stapl"},
      {"wrong_username", "root", admin_password},
      {"both_wrong", "root", "x"},
      {"both_empty", "", ""},
      {"username_case", "Admin", admin_password},
      {"username_untrimmed", std::string(admin_username) + " ", admin_password},
      {"password_swapped_in", admin_password, admin_username},
  };
  int client = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh address each time, so no case meets another's block.
    const HttpAnswer answer = post_login(port(), c.username, c.password, "198.51.100." + std::to_string(client++));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, error_body(400, wrong_credentials));
    EXPECT_EQ(answer.count("set-cookie"), 0u);
    EXPECT_EQ(answer.count("cache-control"), 0u);
  }
  EXPECT_EQ(sql().count("system_oauth2_access_token"), 0);
  EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 0);
}

TEST_F(AuthSessionTest, RepeatedFailuresBlockLaterAttempts) {
  FakeClock clock;
  const auto server = server_on(clock);
  const auto attempt = [&](bool right, const std::string& ip = "203.0.113.7") {
    return post_login(server->port(), admin_username, right ? admin_password : "nope", ip).body;
  };
  const auto blocked = [](int seconds) { return error_body(429, auth::blocked_message(seconds)); };
  ASSERT_EQ(blocked(899), error_body(429, "登录尝试过多，请在 899 秒后重试"));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(attempt(false), error_body(400, wrong_credentials));  // 1st: no block
  EXPECT_EQ(attempt(false), error_body(400, wrong_credentials));  // 2nd: answered at once, then 1 s
  clock.advance(500ms);
  EXPECT_EQ(attempt(true), blocked(1));                           // 0.5 s left shows as 1, right password or not
  clock.advance(500ms);                                           // the block has ended exactly now
  EXPECT_EQ(attempt(false), error_body(400, wrong_credentials));  // 3rd: 2 s
  EXPECT_EQ(attempt(false), blocked(2));                          // refused, not counted
  clock.advance(2s);
  EXPECT_EQ(attempt(false), error_body(400, wrong_credentials));  // 4th: 4 s
  EXPECT_EQ(attempt(true), blocked(4));
  clock.advance(4s);
  EXPECT_EQ(attempt(false), error_body(400, wrong_credentials));  // 5th: 900 s
  clock.advance(500ms);
  EXPECT_EQ(attempt(true), blocked(899));
  // Another address is counted on its own.
  EXPECT_EQ(envelope(post_login(server->port(), admin_username, admin_password, "203.0.113.8")).at("code"), 0);
  const std::string log = ::testing::internal::GetCapturedStdout();

  const std::string warning = "admin login temporarily blocked after repeated failures";
  std::size_t warnings = 0;
  for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("client_ip=203.0.113.7"), std::string::npos) << log;
  EXPECT_NE(log.find("failures=5"), std::string::npos) << log;
  EXPECT_EQ(log.find(admin_password), std::string::npos);

  // Once the long block is over, the old window is forgotten: a wrong
  // password is a first failure again and blocks nothing.
  clock.advance(900s);
  EXPECT_EQ(attempt(false), error_body(400, wrong_credentials));
  EXPECT_EQ(envelope(post_login(server->port(), admin_username, admin_password, "203.0.113.7")).at("code"), 0);
}

TEST_F(AuthSessionTest, CountingStartsAfreshAfterSuccessOrAfterTheWindow) {
  FakeClock clock;
  const auto server = server_on(clock);
  const auto attempt = [&](bool right, const std::string& ip) {
    return post_login(server->port(), admin_username, right ? admin_password : "nope", ip).body;
  };
  const std::string wrong = error_body(400, wrong_credentials);

  // Failures 1 and 2, then success: the next two failures are 1 and 2 again,
  // so the block after them is 1 s (not the 4 s of a 4th failure).
  EXPECT_EQ(attempt(false, "192.0.2.1"), wrong);
  EXPECT_EQ(attempt(false, "192.0.2.1"), wrong);
  clock.advance(1s);
  EXPECT_EQ(envelope(post_login(server->port(), admin_username, admin_password, "192.0.2.1")).at("code"), 0);
  EXPECT_EQ(attempt(false, "192.0.2.1"), wrong);
  EXPECT_EQ(attempt(false, "192.0.2.1"), wrong);
  EXPECT_EQ(attempt(false, "192.0.2.1"), error_body(429, auth::blocked_message(1)));

  // More than 60 s after the first failure a failure opens a new window; at
  // exactly 60 s it still belongs to the old one.
  EXPECT_EQ(attempt(false, "192.0.2.2"), wrong);
  EXPECT_EQ(attempt(false, "192.0.2.3"), wrong);
  clock.advance(60s);
  EXPECT_EQ(attempt(false, "192.0.2.2"), wrong);  // failure 2 of the same window
  EXPECT_EQ(attempt(false, "192.0.2.2"), error_body(429, auth::blocked_message(1)));
  clock.advance(1ms);
  EXPECT_EQ(attempt(false, "192.0.2.3"), wrong);  // failure 1 of a new window
  EXPECT_EQ(attempt(false, "192.0.2.3"), wrong);
}

TEST_F(AuthServerTest, UnreadableBodiesNeitherCountNorMeetTheBlock) {
  const auto send_body = [&](const std::string& body) {
    return api_call(port(), "POST", std::string(auth_endpoints) + "login", {{"X-Forwarded-For", "192.0.2.9"}}, body);
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(send_body("{").status, 400u);
  EXPECT_EQ(send_body("{\"username\":\"admin\"}").status, 422u);
  // Nothing was counted: two wrong passwords are failures 1 and 2.
  EXPECT_EQ(post_login(port(), admin_username, "nope", "192.0.2.9").body, error_body(400, wrong_credentials));
  EXPECT_EQ(post_login(port(), admin_username, "nope", "192.0.2.9").body, error_body(400, wrong_credentials));
  // Blocked now, yet the body reader still answers first.
  const HttpAnswer unreadable = send_body("{");
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_TRUE(unreadable.body.starts_with("Failed to parse the request body as JSON: ")) << unreadable.body;
}

TEST_F(AuthSessionTest, NoUsableDefaultClientMeansNoSession) {
  struct Case {
    const char* name;
    const char* arrange;
  };
  const std::vector<Case> cases = {
      {"missing", "DELETE FROM system_oauth2_client"},
      {"disabled", "UPDATE system_oauth2_client SET status = 1"},
      {"soft_deleted", "UPDATE system_oauth2_client SET deleted = 1"},
      {"null_access_lifetime", "UPDATE system_oauth2_client SET access_token_validity_seconds = NULL"},
      {"other_client_only", "UPDATE system_oauth2_client SET client_id = 'mobile'"},
  };
  TestServer server{{.database_url = database_url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_auth_tables(sql());
    sql().exec(c.arrange);
    ::testing::internal::CaptureStdout();
    const HttpAnswer answer = post_login(server.port(), admin_username, admin_password);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.body, error_body(500, "创建登录令牌失败"));
    EXPECT_EQ(answer.count("set-cookie"), 0u);
    EXPECT_NE(log.find("create token failed"), std::string::npos) << log;
    EXPECT_EQ(sql().count("system_oauth2_access_token"), 0);
    EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 0);
  }
}

// ---------------------------------------------------------------- refresh --

TEST_F(AuthServerTest, RefreshRotatesTheRefreshTokenAndReplacesTheAccessToken) {
  const Session login = sign_in(port());
  // Pretend the session is an hour old: the cookie must carry what is left
  // of the lifetime fixed at sign-in, not a fresh one.
  sql().exec("UPDATE system_oauth2_refresh_token SET expires_time = expires_time - interval '1 hour'");
  const Rows before = sql().rows("SELECT id, expires_time, create_time FROM system_oauth2_refresh_token");

  const HttpAnswer answer = post_refresh(port(), login.refresh_token);
  std::smatch body;
  ASSERT_TRUE(std::regex_match(answer.body, body, token_answer)) << answer.body;
  const std::string new_access = body[1];
  const std::string expires_time = body[2];
  EXPECT_NE(new_access, login.access_token);
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  ASSERT_EQ(answer.count("set-cookie"), 1u);
  const SetCookie cookie = parse_set_cookie(*answer.header("set-cookie"));
  ASSERT_TRUE(std::regex_match(cookie.token, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(cookie.token, login.refresh_token);
  EXPECT_LT(cookie.max_age, login.max_age);
  EXPECT_LE(cookie.max_age, login.max_age - 3600);
  EXPECT_GE(cookie.max_age, login.max_age - 3600 - 60);
  EXPECT_EQ(*answer.header("set-cookie"),
            "tarnwick_refresh=" + cookie.token + "; Path=/; Max-Age=" + std::to_string(cookie.max_age) + cookie_flags);

  // Same refresh row, new value, same expiry; one access row, the new one.
  EXPECT_EQ(sql().rows("SELECT id, expires_time, create_time FROM system_oauth2_refresh_token WHERE refresh_token = $1",
                     {cookie.token}),
            before);
  EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 1);
  EXPECT_EQ(sql().rows("SELECT access_token, refresh_token, user_id, creator, updater, "
                     "expires_time - create_time = interval '900 seconds', expires_time = $1::timestamp "
                     "FROM system_oauth2_access_token",
                     {expires_time}),
            (Rows{{new_access, cookie.token, "1", marker, marker, "t", "t"}}));

  EXPECT_EQ(get_user_info(port(), login.access_token).body, error_body(401, "访问令牌不存在"));
  EXPECT_EQ(envelope(get_user_info(port(), new_access)).at("code"), 0);
  const HttpAnswer replay = post_refresh(port(), login.refresh_token);
  EXPECT_EQ(replay.body, error_body(401, "无效的刷新令牌"));
  EXPECT_EQ(replay.count("set-cookie"), 0u);

  // The new cookie works in turn.
  EXPECT_EQ(envelope(post_refresh(port(), cookie.token)).at("code"), 0);
}

TEST_F(AuthServerTest, RefreshWithoutAUsableCookie) {
  sign_in(port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no_cookie", {}, error_body(401, "缺少刷新令牌")},
      {"other_cookie", {{"Cookie", "session=abc"}}, error_body(401, "缺少刷新令牌")},
      {"space_before_equals", {{"Cookie", "tarnwick_refresh =abc"}}, error_body(401, "缺少刷新令牌")},
      {"empty_value", {{"Cookie", "tarnwick_refresh="}}, error_body(401, "无效的刷新令牌")},
      {"unknown_value",
       {{"Cookie", "a=1; tarnwick_refresh=0123456789abcdef0123456789abcdef; b=2"}},
       error_body(401, "无效的刷新令牌")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = auth_request(port(), "POST", "refresh-token", c.headers);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.count("set-cookie"), 0u);
    EXPECT_EQ(answer.count("cache-control"), 0u);
  }
  EXPECT_EQ(sql().count("system_oauth2_access_token"), 1);
  EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 1);
}

TEST_F(AuthServerTest, ExpiredSessionIsRemovedOnRefresh) {
  struct Case {
    const char* name;
    const char* expires_time;
  };
  const std::vector<Case> cases = {
      {"one_second_ago", "(now() AT TIME ZONE 'UTC') - interval '1 second'"},
      {"null", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_auth_tables(sql());
    const Session ending = sign_in(port());
    const Session other = sign_in(port());
    // Every access row linked to the ending session goes, not only the latest.
    sql().exec(
        "INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, "
        "scopes, expires_time, create_time, update_time, deleted) SELECT -id, 'second-access', refresh_token, "
        "user_id, user_type, client_id, scopes, expires_time, create_time, update_time, 0 "
        "FROM system_oauth2_access_token WHERE access_token = $1",
        {ending.access_token});
    sql().exec(std::string("UPDATE system_oauth2_refresh_token SET expires_time = ") + c.expires_time +
                 " WHERE refresh_token = $1",
             {ending.refresh_token});

    const HttpAnswer answer = post_refresh(port(), ending.refresh_token);
    EXPECT_EQ(answer.body, error_body(401, "刷新令牌已过期"));
    EXPECT_EQ(answer.header("set-cookie"), cleared_cookie);
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(sql().rows("SELECT refresh_token FROM system_oauth2_refresh_token"), (Rows{{other.refresh_token}}));
    EXPECT_EQ(sql().rows("SELECT access_token FROM system_oauth2_access_token"), (Rows{{other.access_token}}));
  }
}

TEST_F(AuthServerTest, ConcurrentRefreshesWithOneTokenHaveExactlyOneWinner) {
  constexpr int contenders = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    reset_auth_tables(sql());
    const Session login = sign_in(port());
    std::vector<HttpAnswer> answers(contenders);
    std::barrier start(contenders);
    std::vector<std::thread> threads;
    for (int i = 0; i < contenders; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = post_refresh(port(), login.refresh_token);
      });
    }
    for (auto& thread : threads) thread.join();

    std::vector<std::string> winners;
    for (const auto& answer : answers) {
      const auto body = envelope(answer);
      if (body.at("code") == 0) {
        winners.emplace_back(body.at("data").at("accessToken").as_string());
        continue;
      }
      const bool lost = answer.body == error_body(401, "无效的刷新令牌") ||  // looked up after the commit
                        answer.body == error_body(401, "刷新令牌已失效");     // rotation found the value changed
      EXPECT_TRUE(lost) << answer.body;
      EXPECT_EQ(answer.count("set-cookie"), 0u);
    }
    ASSERT_EQ(winners.size(), 1u);
    // The losers' rolled-back deletes left the winner's access token alone.
    EXPECT_EQ(sql().rows("SELECT access_token FROM system_oauth2_access_token"), (Rows{{winners[0]}}));
    EXPECT_EQ(envelope(get_user_info(port(), winners[0])).at("code"), 0);
    EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 1);
  }
}

// ----------------------------------------------------------------- logout --

TEST_F(AuthServerTest, LogoutEndsWhatItNamesAndAlwaysClearsTheCookie) {
  enum Which { s1, s2 };
  struct Case {
    const char* name;
    std::optional<Which> cookie;
    std::optional<Which> bearer;
    bool s1_refresh_left, s1_access_left, s2_refresh_left, s2_access_left;
  };
  const std::vector<Case> cases = {
      {"cookie_only", s1, std::nullopt, false, false, true, true},
      {"bearer_only", std::nullopt, s1, false, false, true, true},
      {"matching_pair", s1, s1, false, false, true, true},
      // The bearer token's own session wins over the cookie's.
      {"cookie_of_one_bearer_of_other", s1, s2, true, true, false, false},
      {"nothing", std::nullopt, std::nullopt, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_auth_tables(sql());
    const Session sessions[] = {sign_in(port()), sign_in(port())};
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.cookie) headers.emplace_back("Cookie", "tarnwick_refresh=" + sessions[*c.cookie].refresh_token);
    if (c.bearer) headers.emplace_back("Authorization", "Bearer " + sessions[*c.bearer].access_token);

    const HttpAnswer answer = auth_request(port(), "POST", "logout", headers);
    EXPECT_EQ(answer.body, "{\"code\":0,\"data\":true,\"msg\":\"\"}");
    EXPECT_EQ(answer.header("set-cookie"), cleared_cookie);
    EXPECT_EQ(answer.header("cache-control"), "no-store");

    const auto has = [&](const char* table, const char* column, const std::string& token) {
      return sql().rows(std::string("SELECT 1 FROM ") + table + " WHERE " + column + " = $1", {token}).size() == 1;
    };
    EXPECT_EQ(has("system_oauth2_refresh_token", "refresh_token", sessions[0].refresh_token), c.s1_refresh_left);
    EXPECT_EQ(has("system_oauth2_access_token", "access_token", sessions[0].access_token), c.s1_access_left);
    EXPECT_EQ(has("system_oauth2_refresh_token", "refresh_token", sessions[1].refresh_token), c.s2_refresh_left);
    EXPECT_EQ(has("system_oauth2_access_token", "access_token", sessions[1].access_token), c.s2_access_left);
  }
}

TEST_F(AuthServerTest, LogoutWithUnknownBearerFallsBackToTheCookie) {
  const Session session = sign_in(port());
  const HttpAnswer answer = auth_request(port(), "POST", "logout",
                                         {{"Cookie", "tarnwick_refresh=" + session.refresh_token},
                                          {"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(answer.body, "{\"code\":0,\"data\":true,\"msg\":\"\"}");
  EXPECT_EQ(sql().count("system_oauth2_refresh_token"), 0);
  EXPECT_EQ(sql().count("system_oauth2_access_token"), 0);
}

// -------------------------------------------------------------- user info --

TEST_F(AuthServerTest, UserInfoShowsTheProfileWithTheConfiguredName) {
  const Session session = sign_in(port());
  // The row's own user name is not what the answer shows.
  sql().exec(
      "UPDATE system_users SET nickname = NULL, username = 'someone-else', email = 'a\"b@example.com' WHERE id = 1");
  const HttpAnswer answer = get_user_info(port(), session.access_token);
  EXPECT_EQ(answer.body,
            "{\"code\":0,\"data\":{\"avatar\":\"https://img.example/a.png\",\"email\":\"a\\\"b@example.com\",\"id\":1,"
            "\"mobile\":\"13800000000\",\"nickname\":null,\"username\":\"admin\"},\"msg\":\"\"}");
  EXPECT_EQ(answer.count("set-cookie"), 0u);
  EXPECT_EQ(answer.count("cache-control"), 0u);

  sql().exec("UPDATE system_users SET deleted = 1 WHERE id = 1");
  EXPECT_EQ(get_user_info(port(), session.access_token).body, error_body(404, "管理员用户不存在"));
}

}  // namespace
}  // namespace tarnwick::testing
