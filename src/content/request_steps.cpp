#include "content/request_steps.hpp"

#include <utility>

#include "auth/identity.hpp"
#include "host/db_failure.hpp"
#include "host/id_query.hpp"
#include "host/json_body.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::content {

boost::asio::awaitable<std::expected<SignedInBody, http::Response>> read_signed_in_body(http::RequestContext& ctx) {
  auto body = http::read_json_body(ctx);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const auto caller = co_await auth::authenticated_user_id(ctx.state.pool, ctx.request);
  if (!caller) co_return std::unexpected(envelope_response(caller.error()));
  co_return SignedInBody{std::move(*body), *caller};
}

boost::asio::awaitable<std::expected<bool, ApiResponse>> live_row_exists(const std::shared_ptr<pg::Pool>& pool,
                                                                         std::string_view exists_sql,
                                                                         std::int64_t id) {
  const auto id_params = pg::params(id);
  const auto found = co_await pool->query(exists_sql, id_params);
  if (!found) co_return std::unexpected(database_failure(found.error()));
  const auto live = found->boolean(0, 0);
  if (!live) co_return std::unexpected(database_failure(pg::Error::bad_value(live.error())));
  co_return *live;
}

boost::asio::awaitable<http::Response> delete_by_id(http::RequestContext& ctx, std::string_view delete_sql) {
  auto query = http::read_id_query(ctx.request);
  if (!query) co_return std::move(query.error());
  const auto caller = co_await auth::authenticated_user_id(ctx.state.pool, ctx.request);
  if (!caller) co_return envelope_response(caller.error());

  const auto delete_params = pg::params(query->id);
  const auto deleted = co_await ctx.state.pool->query(delete_sql, delete_params);
  if (!deleted) co_return envelope_response(database_failure(deleted.error(), "删除失败"));
  co_return envelope_response(ApiResponse::ok("true"));
}

}  // namespace tarnwick::content
