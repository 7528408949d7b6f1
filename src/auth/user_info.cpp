#include <optional>
#include <string>

#include "auth/identity.hpp"
#include "auth/session_endpoints.hpp"
#include "host/db_failure.hpp"
#include "host/json/writer.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::auth {

namespace {

constexpr std::string_view select_profile =
    "SELECT nickname,email,mobile,avatar FROM system_users WHERE id=$1 AND deleted=0";

// A profile column that is NULL or unreadable as text is shown as null.
void text_or_null(json::ObjectWriter& out, std::string_view key, const pg::Result& row, int column) {
  const auto value = row.optional_string(0, column);
  if (value && *value) {
    out.string(key, **value);
  } else {
    out.null(key);
  }
}

}  // namespace

boost::asio::awaitable<http::Response> user_info(http::RequestContext& ctx) {
  const AppState& state = ctx.state;
  const auto caller = co_await authenticated_user_id(state.pool, ctx.request);
  if (!caller) co_return envelope_response(caller.error());

  const auto caller_params = pg::params(*caller);
  const auto profile = co_await state.pool->query(select_profile, caller_params);
  if (!profile)
    co_return envelope_response(database_failure(profile.error(), database_error_text, "user info query failed"));
  if (profile->rows() == 0) co_return envelope_response(api_error(404, "管理员用户不存在"));

  json::ObjectWriter data;
  text_or_null(data, "nickname", *profile, 0);
  text_or_null(data, "email", *profile, 1);
  text_or_null(data, "mobile", *profile, 2);
  text_or_null(data, "avatar", *profile, 3);
  data.integer("id", *caller);
  // The configured name, not the row's: only the administrator signs in.
  data.string("username", state.admin_username);
  co_return envelope_response(ApiResponse::ok(data.finish()));
}

}  // namespace tarnwick::auth
