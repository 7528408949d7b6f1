#include <optional>
#include <string>

#include "auth/refresh_cookie.hpp"
#include "auth/handlers.hpp"
#include "auth/token_issuance.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::auth {

namespace {

constexpr std::string_view select_linked_refresh =
    "SELECT refresh_token FROM system_oauth2_access_token WHERE access_token=$1 AND user_id=1 LIMIT 1";
constexpr std::string_view delete_access_row =
    "DELETE FROM system_oauth2_access_token WHERE access_token=$1 AND user_id=1";
constexpr std::string_view delete_session_access_rows =
    "DELETE FROM system_oauth2_access_token WHERE refresh_token=$1 AND user_id=1";
constexpr std::string_view delete_refresh_row =
    "DELETE FROM system_oauth2_refresh_token WHERE refresh_token=$1 AND user_id=1";

}  // namespace

// Signing out must always succeed from the user's point of view, so database
// failures here are neither reported nor logged: the cookie is cleared anyway
// and whatever survives expires on its own.
api::Reply logout(const SessionConfig& config, api::Context& ctx, const api::NoInput&, api::Anonymous) {
  const std::shared_ptr<pg::Pool>& pool = ctx.pool;
  std::optional<std::string> session_refresh;
  if (const auto cookie = cookie_value(ctx.request)) session_refresh.emplace(*cookie);

  if (const auto access = bearer_token(ctx.request)) {
    // The session the access token belongs to is the one being ended, even
    // when the cookie names another one.
    const auto access_params = pg::params(*access);
    const auto linked = co_await pool->query(select_linked_refresh, access_params);
    if (linked && linked->rows() > 0 && !linked->is_null(0, 0)) session_refresh.emplace(linked->text(0, 0));
    (void)co_await pool->query(delete_access_row, access_params);
  }

  if (session_refresh) {
    const auto refresh_params = pg::params(*session_refresh);
    (void)co_await pool->query(delete_session_access_rows, refresh_params);
    (void)co_await pool->query(delete_refresh_row, refresh_params);
  }

  co_return session_answer(api::Envelope::ok("true"), clear_refresh_cookie(config.auth_cookie_secure));
}

}  // namespace tarnwick::auth
