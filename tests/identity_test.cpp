// Who is calling: every way a bearer token is refused or accepted, through a
// real socket (the user-info endpoint asks for a caller) and, for the
// anonymous case only optional_user_id has, through a direct call.

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "auth/identity.hpp"
#include "auth_fixture.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string valid = "0123456789abcdef0123456789abcdef";
const std::string other_user(32, '2');
const std::string deleted(32, '3');
const std::string expired(32, '4');
const std::string ahead(32, '5');
const std::string null_expiry(32, '6');
const std::string unknown(32, 'f');

class IdentityTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { open_database("identity_test"); }

  // Access rows of every kind the lookup must tell apart, with expiries on
  // the UTC wall clock the service compares them with.
  void arrange() override {
    reset_auth_tables(sql());
    insert_access_token(sql(), {.id = 1, .token = valid});
    insert_access_token(sql(), {.id = 2, .token = other_user, .user_id = 2});
    insert_access_token(sql(), {.id = 3, .token = deleted, .deleted = 1});
    insert_access_token(sql(), {.id = 4, .token = expired, .expires_in = "-1 second"});
    insert_access_token(sql(), {.id = 5, .token = ahead});
    insert_access_token(sql(), {.id = 6, .token = null_expiry, .expires_in = std::nullopt});
  }

  // Valid for one more second from now.
  void expire_ahead_in_one_second() {
    sql().exec(
        "UPDATE system_oauth2_access_token SET expires_time = (now() AT TIME ZONE 'UTC') + interval '1 second' "
        "WHERE access_token = $1",
        {ahead});
  }
};

TEST_F(IdentityTest, BearerTokensThroughTheUserInfoEndpoint) {
  struct Case {
    const char* name;
    Headers headers;
    const char* refusal;  // nullptr: the administrator is recognised
  };
  const auto bearer = [](const std::string& token) { return Headers{{"Authorization", "Bearer " + token}}; };
  const std::vector<Case> cases = {
      {"no_header", {}, "未登录"},
      {"basic_scheme", {{"Authorization", "Basic YWRtaW46cGFzc3dvcmQ="}}, "未登录"},
      {"lowercase_scheme", {{"Authorization", "bearer " + valid}}, "未登录"},
      {"other_scheme", {{"Authorization", "Token " + valid}}, "未登录"},
      {"scheme_alone", {{"Authorization", "Bearer"}}, "未登录"},
      {"not_visible_ascii", {{"Authorization", "Bearer " + valid + "\xc3\xa9"}}, "未登录"},
      {"token_in_cookie_only", {{"Cookie", "tarnwick_refresh=" + valid}}, "未登录"},
      {"second_space_kept", {{"Authorization", "Bearer  " + valid}}, "访问令牌不存在"},
      {"unknown", bearer(unknown), "访问令牌不存在"},
      {"upper_case_copy", bearer("0123456789ABCDEF0123456789ABCDEF"), "访问令牌不存在"},
      {"another_users_token", bearer(other_user), "访问令牌不存在"},
      {"deleted_row", bearer(deleted), "访问令牌不存在"},
      {"expired_one_second_ago", bearer(expired), "访问令牌已过期"},
      {"null_expiry", bearer(null_expiry), "访问令牌无效"},
      {"valid_one_second_ahead", bearer(ahead), nullptr},
      {"valid", bearer(valid), nullptr},
      {"first_of_two_is_valid",
       {{"Authorization", "Bearer " + valid}, {"Authorization", "Bearer " + unknown}},
       nullptr},
      {"first_of_two_is_unknown",
       {{"Authorization", "Bearer " + unknown}, {"Authorization", "Bearer " + valid}},
       "访问令牌不存在"},
      {"first_of_two_is_basic", {{"Authorization", "Basic eDp5"}, {"Authorization", "Bearer " + valid}}, "未登录"},
  };
  TestServer server{{.database_url = database_url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expire_ahead_in_one_second();
    const HttpAnswer answer = auth_request(server.port(), "GET", "get-user-info", c.headers);
    EXPECT_EQ(answer.status, 200u);
    if (c.refusal) {
      EXPECT_EQ(answer.body, error_body(401, c.refusal));
    } else {
      const auto body = envelope(answer);
      EXPECT_EQ(body.at("code"), 0) << answer.body;
      EXPECT_EQ(body.at("data").at("id"), 1) << answer.body;
    }
  }
}

TEST_F(IdentityTest, DatabaseFailureIsLoggedWithoutTheToken) {
  // The token lookup and the profile read share one round trip; either can
  // fail on its own.
  struct Case {
    const char* table;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"system_oauth2_access_token", "token query failed"},
      {"system_users", "user info query failed"},
  };
  TestServer server{{.database_url = database_url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    sql().exec(std::string("ALTER TABLE ") + c.table + " RENAME TO table_away");
    ::testing::internal::CaptureStdout();
    const HttpAnswer answer = get_user_info(server.port(), valid);
    const std::string log = ::testing::internal::GetCapturedStdout();
    sql().exec(std::string("ALTER TABLE table_away RENAME TO ") + c.table);

    EXPECT_EQ(answer.body, error_body(500, "数据库错误"));
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find(" e="), std::string::npos) << log;
    EXPECT_EQ(log.find(valid), std::string::npos) << log;
    // The connection that saw the failure serves the next request.
    EXPECT_EQ(envelope(get_user_info(server.port(), valid)).at("code"), 0);
  }
}

// Runs one coroutine on `ioc` to its end.
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.restart();
  while (done.wait_for(0s) != std::future_status::ready) ioc.run_one();
  return done.get();
}

// Only optional_user_id can answer "nobody": a request without a usable bearer
// header is anonymous, while a presented bearer token is always looked up.
TEST_F(IdentityTest, OptionalCallerTellsAnonymousFromRefused) {
  boost::asio::io_context ioc;
  auto pool = run(ioc, pg::Pool::open(ioc.get_executor(), *database_url(), pg::PoolOptions{}));
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();

  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::optional<std::int64_t> caller;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"no_header", std::nullopt, std::nullopt, nullptr},
      {"basic_scheme", "Basic eDp5", std::nullopt, nullptr},
      {"lowercase_scheme", "bearer " + valid, std::nullopt, nullptr},
      {"unknown", "Bearer " + unknown, std::nullopt, "访问令牌不存在"},
      {"expired", "Bearer " + expired, std::nullopt, "访问令牌已过期"},
      {"valid", "Bearer " + valid, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::beast::http::fields headers;
    if (c.authorization) headers.insert(boost::beast::http::field::authorization, *c.authorization);
    const auto caller = run(ioc, auth::optional_user_id(*pool, headers));
    if (c.refusal) {
      ASSERT_FALSE(caller.has_value());
      EXPECT_EQ(caller.error().to_json(), error_body(401, c.refusal));
      continue;
    }
    ASSERT_TRUE(caller.has_value()) << caller.error().to_json();
    EXPECT_EQ(*caller, c.caller);

    // The same headers where a caller is required: anonymous becomes 401.
    const auto required = run(ioc, auth::authenticated_user_id(*pool, headers));
    if (c.caller) {
      ASSERT_TRUE(required.has_value());
      EXPECT_EQ(*required, *c.caller);
    } else {
      ASSERT_FALSE(required.has_value());
      EXPECT_EQ(required.error().to_json(), error_body(401, "未登录"));
    }
  }
  (*pool)->close();
}

}  // namespace
}  // namespace tarnwick::testing
