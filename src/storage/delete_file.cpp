#include <cstdint>
#include <string>
#include <utility>

#include "api/db_failure.hpp"
#include "api/envelope.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"
#include "api/id_query.hpp"
#include "storage/file_endpoints.hpp"
#include "storage/file_records.hpp"
#include "storage/file_tasks.hpp"
#include "storage/paths.hpp"

namespace tarnwick::storage {

namespace {

ApiResponse removal_failure(const StorageError& error) {
  log::error("local file delete failed", {{"e", error.describe()}});
  return api_error(500, "删除存储文件失败");
}

}  // namespace

api::Reply delete_file(const StorageConfig& config, api::Context& ctx, const api::IdQuery& query, api::SignedIn) {
  const std::int64_t id = query.id;
  auto lookup_params = pg::params(id);
  auto found = co_await ctx.pool->query(select_live_file_sql, lookup_params);
  if (!found) co_return database_failure(found.error());
  if (found->rows() == 0) co_return api_error(404, "文件不存在");
  const auto config_id = found->int64(0, 0);
  if (!config_id) co_return api_error(500, "文件配置异常");
  const auto path = found->string(0, 1);
  if (!path) co_return api_error(500, "文件路径异常");
  if (*config_id != config.file_config_id)
    co_return api_error(409, "该文件不属于当前本地存储，无法物理删除");

  // A stored path that no longer normalises is a removal failure, whether or
  // not the file is shared.
  if (auto normalized = normalize_relative_path(*path); !normalized) co_return removal_failure(normalized.error());

  // Identical content shares one content-derived file: it goes only with the
  // last live record pointing to it.
  auto shared = co_await path_used_by_other_record(ctx.pool, config.file_config_id, *path, id);
  if (!shared) co_return database_failure(shared.error());
  if (!*shared) {
    auto removed = co_await remove_stored_file(config, *path);
    if (!removed) co_return removal_failure(removed.error());
  }

  auto soft_delete_params = pg::params(id);
  auto deleted = co_await ctx.pool->query(soft_delete_file_sql, soft_delete_params);
  if (!deleted) co_return database_failure(deleted.error(), "删除文件记录失败");
  co_return ApiResponse::ok("true");
}

}  // namespace tarnwick::storage
