/*
 * Both steps bind the id as the only parameter of the caller's statement and wait for the pool,
 * but the existence check hands a failure back as an envelope for its caller to return, while the
 * delete produces the whole reply.
 */
#include "content/request_steps.hpp"

#include <utility>

#include "api/db_failure.hpp"
#include "content/failures.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::content {

boost::asio::awaitable<std::expected<bool, api::Envelope>> live_row_exists(const std::shared_ptr<pg::Pool>& pool,
                                                                         std::string_view exists_sql,
                                                                         std::int64_t id) {
  const auto id_params = pg::params(id);
  const auto found = co_await pool->query(exists_sql, id_params);
  if (!found) co_return std::unexpected(api::failed_call(found.error()));
  // A statement that ran is not yet an answer: the first column of its first row must also read as
  // a boolean, and a value that does not is reported as a database error.
  const auto live = found->boolean(0, 0);
  if (!live) co_return std::unexpected(api::failed_call(pg::Error::bad_value(live.error())));
  co_return *live;
}

api::Reply delete_by_id(api::Context& ctx, std::string_view delete_sql, std::int64_t id) {
  const auto delete_params = pg::params(id);
  const auto deleted = co_await ctx.pool->query(delete_sql, delete_params);
  if (!deleted) co_return api::failed_call(deleted.error(), failures::delete_failed);
  // No such row: answered as a delete all the same.
  if (deleted->affected() == 0) ctx.changed_nothing = true;
  co_return api::Envelope::ok("true");
}

}  // namespace tarnwick::content
