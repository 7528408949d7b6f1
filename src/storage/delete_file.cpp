#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/db_failure.hpp"
#include "api/envelope.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"
#include "api/id_query.hpp"
#include "storage/failures.hpp"
#include "storage/handlers.hpp"
#include "storage/file_records.hpp"
#include "storage/file_tasks.hpp"
#include "storage/paths.hpp"

namespace tarnwick::storage {

namespace {

api::Envelope removal_failure(const StorageError& error) {
  return api::failed_call(pg::Error::outside_cause(error.describe()), failures::stored_file_delete_failed,
                          {.what = "local file delete failed"});
}

// Makes a record marked by this delete live again, because its file stays.
// When that fails, the file is left without a live record, which the log
// says with its path.
boost::asio::awaitable<void> restore_record(const std::shared_ptr<pg::Pool>& pool, std::int64_t id,
                                            const std::string& path) {
  auto restored = co_await record_statement(pool, restore_file_sql, pg::params(id));
  if (!restored) {
    log::error("infra_file restore failed; stored file kept without a live record",
               {{"e", restored.error().debug()}, {"id", std::to_string(id)}, {"path", path}});
  }
}

}  // namespace

// The record is marked deleted before the file is removed. The older
// administration system reads infra_file too, so a live record must never
// point to a removed file: whatever interrupts a delete leaves either the
// record live with its file, or the record deleted with the file still on
// the disk (only when the database fails while the record is restored, and
// the log then names the file). Marking first also lets two deletes of
// records sharing one file decide correctly: each looks for other live
// records only after its own mark is committed, so the last one removes it.
// From the mark on, the steps run to their end even when the client leaves.
api::Reply delete_file(const StorageConfig& config, api::Context& ctx, const api::IdQuery& query, api::SignedIn) {
  const std::int64_t id = query.id;
  auto lookup_params = pg::params(id);
  auto found = co_await ctx.pool->query(select_live_file_sql, lookup_params);
  if (!found) co_return api::failed_call(found.error());
  if (found->rows() == 0) co_return api::failed(failures::file_missing);
  const auto config_id = found->int64(0, 0);
  if (!config_id)
    co_return api::failed_call(pg::Error::bad_value(config_id.error()), failures::file_config_unreadable);
  const auto path = found->string(0, 1);
  if (!path) co_return api::failed_call(pg::Error::bad_value(path.error()), failures::file_path_unreadable);
  if (*config_id != config.file_config_id) co_return api::failed(failures::other_storage);

  // A stored path that no longer normalises is a removal failure, whether or
  // not the file is shared.
  if (auto normalized = normalize_relative_path(*path); !normalized) co_return removal_failure(normalized.error());

  // A client that has left by now changes nothing (nobody reads the answer).
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return api::failed(api::failures::database_error);

  auto marked = co_await record_statement(ctx.pool, mark_file_deleted_sql, pg::params(id));
  if (!marked) {
    const api::Envelope answer = api::failed_call(marked.error(), failures::record_delete_failed);
    // The file stays either way; if the mark did reach the database, nothing
    // points to the file any more.
    if (outcome_unknown(marked.error()))
      log::error("infra_file mark outcome unknown; stored file kept", {{"id", std::to_string(id)}, {"path", *path}});
    co_return answer;
  }
  // Another delete marked it first, and takes care of the file.
  if (marked->affected() == 0) co_return api::failed(failures::file_missing);

  // Identical content shares one content-derived file: it goes only with the
  // last live record pointing to it.
  auto shared = co_await path_used_by_other_record(ctx.pool, config.file_config_id, *path, id);
  if (!shared) {
    const api::Envelope answer = api::failed_call(shared.error());
    co_await restore_record(ctx.pool, id, *path);
    co_return answer;
  }
  if (!*shared) {
    auto removed = co_await remove_stored_file(config, *path);
    if (!removed) {
      const api::Envelope answer = removal_failure(removed.error());
      co_await restore_record(ctx.pool, id, *path);
      co_return answer;
    }
  }
  co_return api::Envelope::ok("true");
}

}  // namespace tarnwick::storage
