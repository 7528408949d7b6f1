/*
 * Issues a session's token pair and shapes the answer that carries it. create_tokens makes two
 * random tokens, takes the refresh lifetime from the shared client row, and stores both tokens in
 * one transaction. The caller then passes the access token to token_answer for the body and the
 * refresh cookie to session_answer.
 */
#include "auth/token_issuance.hpp"

#include <chrono>

#include "api/row_ids.hpp"
#include "auth/tokens.hpp"
#include "host/json/writer.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::auth {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view select_default_client =
    "SELECT access_token_validity_seconds,refresh_token_validity_seconds FROM system_oauth2_client "
    "WHERE client_id='default' AND deleted=0 AND status=0 LIMIT 1";

}  // namespace

boost::asio::awaitable<std::expected<OAuthTtls, IssueError>> default_oauth_ttls(const std::shared_ptr<pg::Pool>& pool) {
  const pg::Params none;
  auto result = co_await pool->query(select_default_client, none);
  if (!result) co_return std::unexpected(result.error());
  // No row also covers a client that exists but is marked deleted or has a non-zero status, since
  // the query filters on both.
  if (result->rows() == 0)
    co_return std::unexpected(pg::Error::outside_cause("default OAuth2 client not found or disabled"));
  // The access lifetime is not used (the setting decides), but a row whose
  // column does not decode is not a usable client.
  const auto access = result->int32(0, 0);
  if (!access) co_return std::unexpected(pg::Error::bad_value(access.error()));
  const auto refresh = result->int32(0, 1);
  if (!refresh) co_return std::unexpected(pg::Error::bad_value(refresh.error()));
  co_return OAuthTtls{*access, *refresh};
}

boost::asio::awaitable<std::expected<CreatedTokens, IssueError>> create_tokens(const std::shared_ptr<pg::Pool>& pool,
                                                                               std::int64_t access_ttl_seconds,
                                                                               std::int64_t user_id) {
  auto access_token = new_token();
  if (!access_token) co_return std::unexpected(pg::Error::outside_cause(access_token.error()));
  auto refresh_token = new_token();
  if (!refresh_token) co_return std::unexpected(pg::Error::outside_cause(refresh_token.error()));
  // One instant serves both rows and both expiries, so they agree exactly: issued at 12:00:00 with
  // a lifetime of 900 s, the access token expires at 12:15:00. Time spent on the queries below
  // does not extend it.
  const pg::Timestamp issued = utc_now();

  // Read before the transaction starts, so an unusable client ends the call with nothing to roll
  // back.
  const auto ttls = co_await default_oauth_ttls(pool);
  if (!ttls) co_return std::unexpected(ttls.error());

  // The two local tokens are moved from here; use the members of tokens from now on.
  CreatedTokens tokens{std::move(*access_token), std::move(*refresh_token), user_id,
                       issued + std::chrono::seconds(access_ttl_seconds),
                       // A zero or negative lifetime gives a session that is born expired.
                       issued + std::chrono::seconds(ttls->refresh_seconds)};

  // Dropping the transaction on any failure rolls both inserts back.
  auto tx = co_await pool->begin();
  if (!tx) co_return std::unexpected(tx.error());
  // The order of the values is the numbering of the placeholders in insert_refresh_row. The issue
  // time comes last and fills both create_time and update_time.
  const auto refresh_params = pg::params(api::new_id(), tokens.refresh_token, user_id, tokens.refresh_expires, issued);
  const auto refresh_row = co_await tx->query(insert_refresh_row, refresh_params);
  if (!refresh_row) co_return std::unexpected(refresh_row.error());
  // The refresh token is stored in the access row too, which ties the two rows to one session.
  const auto access_params =
      pg::params(api::new_id(), tokens.access_token, tokens.refresh_token, user_id, tokens.access_expires, issued);
  const auto access_row = co_await tx->query(insert_access_row, access_params);
  if (!access_row) co_return std::unexpected(access_row.error());
  // The tokens are returned only after the commit succeeds, so a caller never receives a pair
  // whose storage was reported as failed.
  const auto committed = co_await tx->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return tokens;
}

std::string token_answer(std::string_view access_token, pg::Timestamp access_expires, std::int64_t user_id) {
  return json::ObjectWriter()
      .string("accessToken", access_token)
      .string("expiresTime", format_expires_time(access_expires))
      .integer("userId", user_id)
      .finish();
}

api::Envelope session_answer(api::Envelope envelope, std::string cookie) {
  // Replaces any cookie the envelope already held.
  envelope.set_cookie = std::move(cookie);
  return envelope;
}

}  // namespace tarnwick::auth
