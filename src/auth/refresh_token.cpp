#include <chrono>
#include <string>

#include "api/row_ids.hpp"
#include "auth/refresh_cookie.hpp"
#include "auth/handlers.hpp"
#include "auth/token_issuance.hpp"
#include "auth/tokens.hpp"
#include "api/db_failure.hpp"
#include "auth/failures.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::auth {

namespace {

constexpr std::string_view select_refresh_row =
    "SELECT id, user_id, expires_time FROM system_oauth2_refresh_token WHERE refresh_token=$1 AND user_id=1 AND "
    "client_id='default' AND deleted=0 LIMIT 1";
constexpr std::string_view delete_session_access_rows = "DELETE FROM system_oauth2_access_token WHERE refresh_token=$1";
constexpr std::string_view delete_refresh_row = "DELETE FROM system_oauth2_refresh_token WHERE refresh_token=$1";
// Compare-and-set on the old value: of two refreshes with the same token,
// only the first to commit changes the row.
constexpr std::string_view rotate_refresh_row =
    "UPDATE system_oauth2_refresh_token SET refresh_token=$1,update_time=$2 WHERE id=$3 AND refresh_token=$4 AND "
    "user_id=1 AND deleted=0";

struct NewPair {
  std::string access_token;
  std::string refresh_token;
};

std::expected<NewPair, std::string> new_pair() {
  auto access = new_token();
  if (!access) return std::unexpected(access.error());
  auto refresh = new_token();
  if (!refresh) return std::unexpected(refresh.error());
  return NewPair{std::move(*access), std::move(*refresh)};
}

}  // namespace

api::Reply refresh_token(const SessionConfig& config, api::Context& ctx, const api::NoInput&, api::Anonymous) {
  const std::shared_ptr<pg::Pool>& pool = ctx.pool;
  const auto cookie = cookie_value(ctx.request);
  if (!cookie) co_return api::failed(failures::refresh_token_missing);
  // An empty value is not refused here; it simply finds no row.
  const std::string_view old_refresh = *cookie;

  const auto old_refresh_params = pg::params(old_refresh);
  const auto found = co_await pool->query(select_refresh_row, old_refresh_params);
  if (!found)
    co_return api::failed_call(found.error(), api::failures::database_error, {.what = "refresh token query failed"});
  if (found->rows() == 0) co_return api::failed(failures::refresh_token_unknown);

  // An unreadable expiry (NULL included) counts as already passed.
  const pg::Timestamp expires = found->timestamp(0, 2).value_or(utc_now() - std::chrono::seconds(1));
  if (expires < utc_now()) {
    // The session is over: remove what is left of it. Best effort; the
    // answer is the same either way.
    (void)co_await pool->query(delete_session_access_rows, old_refresh_params);
    (void)co_await pool->query(delete_refresh_row, old_refresh_params);
    co_return session_answer(api::failed(failures::refresh_token_expired),
                             clear_refresh_cookie(config.auth_cookie_secure));
  }

  const auto row_id = found->int64(0, 0);
  if (!row_id) co_return api::failed_call(pg::Error::bad_value(row_id.error()), failures::refresh_row_unreadable);
  const auto user_id = found->int64(0, 1);
  if (!user_id) co_return api::failed_call(pg::Error::bad_value(user_id.error()), failures::refresh_row_unreadable);

  const pg::Timestamp rotated_at = utc_now();
  auto pair = new_pair();
  if (!pair) {
    co_return api::failed_call(pg::Error::outside_cause(pair.error()), failures::refresh_failed,
                               {.what = "refresh token generation failed"});
  }
  const pg::Timestamp access_expires = rotated_at + std::chrono::seconds(config.access_token_ttl_seconds);

  auto tx = co_await pool->begin();
  if (!tx)
    co_return api::failed_call(tx.error(), api::failures::database_error, {.what = "refresh transaction begin failed"});

  // Every access token of the session stops working; undone if the rotation
  // below loses the race.
  const auto revoked = co_await tx->query(delete_session_access_rows, old_refresh_params);
  if (!revoked) {
    co_return api::failed_call(revoked.error(), failures::refresh_failed,
                               {.what = "refresh access token delete failed"});
  }
  const auto rotate_params = pg::params(pair->refresh_token, rotated_at, *row_id, old_refresh);
  const auto rotated = co_await tx->query(rotate_refresh_row, rotate_params);
  if (!rotated)
    co_return api::failed_call(rotated.error(), failures::refresh_failed, {.what = "refresh token rotate failed"});
  if (rotated->affected() != 1) {
    // Another refresh with the same token committed first.
    co_return api::failed(failures::refresh_token_spent);
  }
  const auto access_params =
      pg::params(api::new_id(), pair->access_token, pair->refresh_token, *user_id, access_expires, rotated_at);
  const auto inserted = co_await tx->query(insert_access_row, access_params);
  if (!inserted) {
    co_return api::failed_call(inserted.error(), failures::refresh_failed,
                               {.what = "refresh access token insert failed"});
  }
  const auto committed = co_await tx->commit();
  if (!committed)
    co_return api::failed_call(committed.error(), failures::refresh_failed, {.what = "refresh commit failed"});

  // The cookie keeps the session's original expiry: Max-Age is what is left.
  co_return session_answer(api::Envelope::ok(token_answer(pair->access_token, access_expires, *user_id)),
                          refresh_cookie(pair->refresh_token, expires, config.auth_cookie_secure));
}

}  // namespace tarnwick::auth
