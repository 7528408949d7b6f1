#pragma once
// Issuing a session: an access token (short-lived, sent back in the body and
// presented as a bearer token) and a refresh token (long-lived, only ever in
// the HttpOnly cookie), both stored as rows of the OAuth2 token tables shared
// with the older administration system. Every row written here carries the
// session marker, so start-up can revoke sessions this service did not issue.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/app_state.hpp"
#include "host/envelope.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::auth {

// Written into `creator` and `updater` of every token row this service makes.
inline constexpr std::string_view session_marker = "fwap-drkacm-q8";

// Lifetimes configured for the shared OAuth2 client "default". Only the
// refresh lifetime is used; the access lifetime must still decode.
struct OAuthTtls {
  std::int32_t access_seconds = 0;
  std::int32_t refresh_seconds = 0;
};

// The token pair of a new session, with its expiries (UTC, no zone).
struct CreatedTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t user_id = 0;
  pg::Timestamp access_expires;
  pg::Timestamp refresh_expires;
};

// Failures are diagnostics for the log line of the caller, never for clients.
using IssueError = std::string;

boost::asio::awaitable<std::expected<OAuthTtls, IssueError>> default_oauth_ttls(const std::shared_ptr<pg::Pool>& pool);

// Both rows are inserted in one transaction: after a failure neither exists.
boost::asio::awaitable<std::expected<CreatedTokens, IssueError>> create_tokens(const AppState& state,
                                                                               std::int64_t user_id);

// {"accessToken","expiresTime","userId"}: the `data` of login and refresh.
std::string token_answer(std::string_view access_token, pg::Timestamp access_expires, std::int64_t user_id);

// The envelope as JSON (status 200) with `cookie` as the only Set-Cookie and
// "Cache-Control: no-store", so no cache keeps a session answer.
http::Response auth_response(const ApiResponse& envelope, std::string_view cookie);

}  // namespace tarnwick::auth
