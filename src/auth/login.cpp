#include "auth/handlers.hpp"

#include <string>

#include "auth/constant_time.hpp"
#include "auth/failures.hpp"
#include "auth/login_attempts.hpp"
#include "auth/refresh_cookie.hpp"
#include "auth/token_issuance.hpp"
#include "host/client_ip.hpp"
#include "api/db_failure.hpp"
#include "api/envelope.hpp"
#include "host/logging.hpp"
#include "auth/sign_in_metrics.hpp"

namespace tarnwick::auth {

namespace {

// The only account that can sign in.
constexpr std::int64_t administrator_id = 1;

// Both values are compared, always, each in constant time, so the time taken
// reveals neither which one was wrong nor how much of it matched.
bool credentials_match(const LoginReq& submitted, const SessionConfig& config) {
  const bool username_ok = constant_time_equals(submitted.username, config.admin_username);
  const bool password_ok = constant_time_equals(submitted.password, config.admin_password);
  return username_ok & password_ok;
}

}  // namespace

// An unreadable body is answered by its reader before this runs, and neither
// counts as a failure nor meets a block.
api::Reply login(const SessionConfig& config, api::Context& ctx, const LoginReq& body, api::Anonymous) {
  LoginAttempts& attempts = *config.login_attempts;
  const auto client = request_client_ip(ctx.request, ctx.peer);

  // The block test and the reservation of this try are one step, so
  // simultaneous attempts from one client get no more checks than it has
  // failures left.
  auto attempt = attempts.begin_attempt(client);
  if (!attempt) {
    login_blocks.add();
    co_return api::Envelope::failure(failures::login_blocked.code, blocked_message(attempt.error()));
  }

  if (!credentials_match(body, config)) {
    // The wrong attempt is answered at once; the block it earns refuses the
    // attempts that follow.
    const LoginFailure failure = attempt->failed();
    login_failures.add();
    if (failure.long_block) {
      log::warn("admin login temporarily blocked after repeated failures",
                {{"client_ip", client.to_string()}, {"failures", std::to_string(failure.failures)}});
    }
    co_return api::failed(failures::wrong_credentials);
  }

  attempt->succeeded();

  auto tokens = co_await create_tokens(ctx.pool, config.access_token_ttl_seconds, administrator_id);
  if (!tokens) {
    co_return api::failed_call(tokens.error(), failures::token_creation_failed, {.what = "create token failed"});
  }
  co_return session_answer(api::Envelope::ok(token_answer(tokens->access_token, tokens->access_expires, administrator_id)),
                           refresh_cookie(tokens->refresh_token, tokens->refresh_expires, config.auth_cookie_secure));
}

}  // namespace tarnwick::auth
