#include "auth/identity.hpp"

#include <array>

#include "auth/refresh_cookie.hpp"
#include "auth/tokens.hpp"
#include "api/db_failure.hpp"
#include "auth/failures.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::auth {
namespace {

constexpr std::string_view select_access_token =
    "SELECT user_id, expires_time FROM system_oauth2_access_token WHERE access_token = $1 AND user_id = 1 AND "
    "deleted = 0 LIMIT 1";

// The caller a token lookup found.
std::expected<std::optional<std::int64_t>, api::Envelope> caller_of(const std::expected<pg::Result, pg::Error>& found) {
  if (!found)
    return std::unexpected(
        api::failed_call(found.error(), api::failures::database_error, {.what = "token query failed"}));
  if (found->rows() == 0) return std::unexpected(api::failed(failures::token_unknown));

  // A row that does not read is answered as an invalid token, and logged.
  const auto expires = found->timestamp(0, 1);
  if (!expires)
    return std::unexpected(api::failed_call(pg::Error::bad_value(expires.error()), failures::token_invalid));
  // Same clock that wrote the row; a token is still valid at its exact expiry.
  if (*expires < utc_now()) return std::unexpected(api::failed(failures::token_expired));

  const auto user_id = found->int64(0, 0);
  if (!user_id)
    return std::unexpected(api::failed_call(pg::Error::bad_value(user_id.error()), failures::token_invalid));
  return *user_id;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::int64_t>, api::Envelope>> optional_user_id(
    const std::shared_ptr<pg::Pool>& pool, const boost::beast::http::fields& headers, api::CompanionRead* companion) {
  // A missing or non-bearer Authorization header is an anonymous caller.
  const std::optional<std::string_view> token = bearer_token(headers);
  if (!token) co_return std::nullopt;

  // A presented token is always looked up, even an empty one; it is a secret
  // and never reaches a log line.
  const auto token_params = pg::params(*token);
  // The lookup by the token's unique key is a quick read: under load it
  // shares a connection with the other requests' lookups.
  pg::QueryOptions quick;
  quick.quick = true;
  if (companion == nullptr) {
    const std::array<pg::Statement, 1> lookup{pg::Statement{select_access_token, &token_params}};
    auto results = co_await pool->query_batch(lookup, quick);
    co_return caller_of(results[0]);
  }
  const std::array<pg::Statement, 2> batch{pg::Statement{select_access_token, &token_params},
                                           pg::Statement{companion->sql, &companion->params}};
  auto results = co_await pool->query_batch(batch, quick);
  companion->rows = std::move(results[1]);
  co_return caller_of(results[0]);
}

boost::asio::awaitable<std::expected<std::int64_t, api::Envelope>> authenticated_user_id(
    const std::shared_ptr<pg::Pool>& pool, const boost::beast::http::fields& headers) {
  auto caller = co_await optional_user_id(pool, headers);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  if (!*caller) co_return std::unexpected(api::failed(api::failures::not_signed_in));
  co_return **caller;
}

}  // namespace tarnwick::auth
