#include <cstdint>
#include <string>
#include <utility>

#include "auth/identity.hpp"
#include "host/db_failure.hpp"
#include "host/envelope.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"
#include "host/id_query.hpp"
#include "storage/file_endpoints.hpp"
#include "storage/file_records.hpp"
#include "storage/file_tasks.hpp"
#include "storage/paths.hpp"

namespace tarnwick::storage {

namespace {

http::Response answer(const ApiResponse& response) { return envelope_response(response); }

ApiResponse removal_failure(const StorageError& error) {
  log::error("local file delete failed", {{"e", error.describe()}});
  return api_error(500, "删除存储文件失败");
}

}  // namespace

boost::asio::awaitable<http::Response> delete_file(http::RequestContext& ctx) {
  auto query = http::read_id_query(ctx.request);
  if (!query) co_return std::move(query.error());

  const AppState& state = ctx.state;
  const http::bhttp::fields& headers = ctx.request;
  auto caller = co_await auth::authenticated_user_id(state.pool, headers);
  if (!caller) co_return answer(caller.error());

  const std::int64_t id = query->id;
  auto lookup_params = pg::params(id);
  auto found = co_await state.pool->query(select_live_file_sql, lookup_params);
  if (!found) co_return answer(database_failure(found.error()));
  if (found->rows() == 0) co_return answer(api_error(404, "文件不存在"));
  const auto config_id = found->int64(0, 0);
  if (!config_id) co_return answer(api_error(500, "文件配置异常"));
  const auto path = found->string(0, 1);
  if (!path) co_return answer(api_error(500, "文件路径异常"));
  if (*config_id != state.file_config_id)
    co_return answer(api_error(409, "该文件不属于当前本地存储，无法物理删除"));

  // A stored path that no longer normalises is a removal failure, whether or
  // not the file is shared.
  if (auto normalized = normalize_relative_path(*path); !normalized) co_return answer(removal_failure(normalized.error()));

  // Identical content shares one content-derived file: it goes only with the
  // last live record pointing to it.
  auto shared = co_await path_used_by_other_record(state.pool, state.file_config_id, *path, id);
  if (!shared) co_return answer(database_failure(shared.error()));
  if (!*shared) {
    auto removed = co_await remove_stored_file(state, *path);
    if (!removed) co_return answer(removal_failure(removed.error()));
  }

  auto soft_delete_params = pg::params(id);
  auto deleted = co_await state.pool->query(soft_delete_file_sql, soft_delete_params);
  if (!deleted) co_return answer(database_failure(deleted.error(), "删除文件记录失败"));
  co_return answer(ApiResponse::ok("true"));
}

}  // namespace tarnwick::storage
