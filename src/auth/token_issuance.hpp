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

#include "api/envelope.hpp"
#include "api/sql_text.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::auth {

// Written into `creator` and `updater` of every token row this service makes.
inline constexpr std::string_view session_marker = "fwap-drkacm-q8";

namespace detail {
inline constexpr std::string_view quote = "'";
inline constexpr std::string_view insert_access_head =
    "INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, "
    "scopes, expires_time, create_time, update_time, creator, updater, deleted) "
    "VALUES ($1,$2,$3,$4,2,'default','[]',$5,$6,$6,'";
inline constexpr std::string_view insert_refresh_head =
    "INSERT INTO system_oauth2_refresh_token (id, refresh_token, user_id, user_type, client_id, scopes, "
    "expires_time, create_time, update_time, creator, updater, deleted) "
    "VALUES ($1,$2,$3,2,'default','[]',$4,$5,$5,'";
inline constexpr std::string_view marker_between = "','";
inline constexpr std::string_view values_tail = "',0)";
inline constexpr std::string_view revoke_access_head =
    "DELETE FROM system_oauth2_access_token WHERE user_id=1 AND deleted=0 AND COALESCE(creator,'') <> '";
inline constexpr std::string_view revoke_refresh_head =
    "DELETE FROM system_oauth2_refresh_token WHERE user_id=1 AND deleted=0 AND COALESCE(creator,'') <> '";
}  // namespace detail

// A session's access-token row: $1 id, $2 access token, $3 refresh token,
// $4 user id, $5 expiry, $6 issue time.
inline constexpr std::string_view insert_access_row =
    api::joined_sql<detail::insert_access_head, session_marker, detail::marker_between, session_marker,
                    detail::values_tail>;
// A session's refresh-token row: $1 id, $2 refresh token, $3 user id,
// $4 expiry, $5 issue time.
inline constexpr std::string_view insert_refresh_row =
    api::joined_sql<detail::insert_refresh_head, session_marker, detail::marker_between, session_marker,
                    detail::values_tail>;
// The administrator's token rows that another system issued.
inline constexpr std::string_view revoke_foreign_access =
    api::joined_sql<detail::revoke_access_head, session_marker, detail::quote>;
inline constexpr std::string_view revoke_foreign_refresh =
    api::joined_sql<detail::revoke_refresh_head, session_marker, detail::quote>;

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
using IssueError = pg::Error;

boost::asio::awaitable<std::expected<OAuthTtls, IssueError>> default_oauth_ttls(const std::shared_ptr<pg::Pool>& pool);

// Both rows are inserted in one transaction: after a failure neither exists.
boost::asio::awaitable<std::expected<CreatedTokens, IssueError>> create_tokens(const std::shared_ptr<pg::Pool>& pool,
                                                                               std::int64_t access_ttl_seconds,
                                                                               std::int64_t user_id);

// {"accessToken","expiresTime","userId"}: the `data` of login and refresh.
std::string token_answer(std::string_view access_token, pg::Timestamp access_expires, std::int64_t user_id);

// `envelope` as a session answer, with `cookie` as its only Set-Cookie (and
// "Cache-Control: no-store", so no cache keeps it).
api::Envelope session_answer(api::Envelope envelope, std::string cookie);

}  // namespace tarnwick::auth
