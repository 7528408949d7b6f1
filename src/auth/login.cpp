#include "auth/login.hpp"

#include <string>

#include "auth/constant_time.hpp"
#include "auth/login_attempts.hpp"
#include "auth/refresh_cookie.hpp"
#include "auth/token_issuance.hpp"
#include "host/client_ip.hpp"
#include "host/envelope.hpp"
#include "host/logging.hpp"
#include "host/login_body.hpp"

namespace tarnwick::auth {

namespace {

// The only account that can sign in.
constexpr std::int64_t administrator_id = 1;

// Both values are compared, always, each in constant time, so the time taken
// reveals neither which one was wrong nor how much of it matched.
bool credentials_match(const LoginReq& submitted, const AppState& state) {
  const bool username_ok = constant_time_equals(submitted.username, state.admin_username);
  const bool password_ok = constant_time_equals(submitted.password, state.admin_password);
  return username_ok & password_ok;
}

}  // namespace

boost::asio::awaitable<http::Response> login(http::RequestContext& ctx) {
  // An unreadable body is answered by the reader and neither counts as a
  // failure nor meets a block.
  auto body = http::read_login_body(ctx);
  if (!body) co_return std::move(body.error());

  const AppState& state = ctx.state;
  LoginAttempts& attempts = *state.login_attempts;
  const auto client = request_client_ip(ctx.request, ctx.peer);

  if (const auto seconds_left = attempts.blocked_seconds_left(client)) {
    co_return envelope_response(api_error(429, blocked_message(*seconds_left)));
  }

  if (!credentials_match(*body, state)) {
    // The wrong attempt is answered at once; the block it earns refuses the
    // attempts that follow.
    const LoginFailure failure = attempts.record_failure(client);
    if (failure.long_block) {
      log::warn("admin login temporarily blocked after repeated failures",
                {{"client_ip", client.to_string()}, {"failures", std::to_string(failure.failures)}});
    }
    co_return envelope_response(api_error(400, "账号或密码不正确"));
  }

  attempts.record_success(client);

  auto tokens = co_await create_tokens(state, administrator_id);
  if (!tokens) {
    log::error("create token failed", {{"e", tokens.error()}});
    co_return envelope_response(api_error(500, "创建登录令牌失败"));
  }
  co_return auth_response(ApiResponse::ok(token_answer(tokens->access_token, tokens->access_expires, administrator_id)),
                          refresh_cookie(tokens->refresh_token, tokens->refresh_expires, state.auth_cookie_secure));
}

}  // namespace tarnwick::auth
