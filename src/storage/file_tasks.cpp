/*
 * Moves hashing and disk work off the calling coroutine: the awaitable functions wrap one call in
 * a lambda, have run_blocking execute it on config.file_executor and, except for the discard, hand
 * back its result. Those lambdas capture by reference, so the arguments must stay alive and
 * unchanged while the job runs. An upload is staged first; the resulting StagedFile is then passed
 * to the steps that place, replace, remove or discard it. The sweep is posted without being
 * awaited and reports only to the log.
 */
#include "storage/file_tasks.hpp"

#include <string>

#include <boost/asio/post.hpp>

#include "host/blocking_call.hpp"
#include "host/logging.hpp"
#include "storage/stored_name.hpp"

namespace tarnwick::storage {

boost::asio::awaitable<std::optional<std::string>> digest_upload(const StorageConfig& config, const std::string& bytes) {
  // The digest comes back as an optional, so callers must test it before use.
  auto digest = [&bytes] { return sha256_hex(bytes); };
  co_return co_await run_blocking(config.file_executor, digest);
}

boost::asio::awaitable<std::expected<void, StorageError>> remove_stored_file(const StorageConfig& config,
                                                                             const std::string& relative) {
  auto remove = [&config, &relative] { return remove_local_file(config.file_storage_dir, relative); };
  co_return co_await run_blocking(config.file_executor, remove);
}

boost::asio::awaitable<std::expected<StagedFile, StorageError>> stage_stored_file(const StorageConfig& config,
                                                                                 const std::string& relative,
                                                                                 const std::string& bytes) {
  auto stage = [&config, &relative, &bytes] { return stage_local_file(config.file_storage_dir, relative, bytes); };
  co_return co_await run_blocking(config.file_executor, stage);
}

boost::asio::awaitable<std::expected<bool, StorageError>> place_staged_if_absent(const StorageConfig& config,
                                                                                StagedFile& staged) {
  // The bool sits inside the expected: false is an answer, not a StorageError, so callers must
  // check both levels.
  auto place = [&staged] { return staged.place_if_absent(); };
  co_return co_await run_blocking(config.file_executor, place);
}

boost::asio::awaitable<std::expected<void, StorageError>> replace_with_staged(const StorageConfig& config,
                                                                             StagedFile& staged) {
  auto replace = [&staged] { return staged.replace_target(); };
  co_return co_await run_blocking(config.file_executor, replace);
}

boost::asio::awaitable<std::expected<void, StorageError>> remove_placed_file(const StorageConfig& config,
                                                                            StagedFile& staged) {
  auto remove = [&staged] { return staged.remove_placed(); };
  co_return co_await run_blocking(config.file_executor, remove);
}

boost::asio::awaitable<void> discard_staged(const StorageConfig& config, StagedFile& staged) {
  // The returned true is a placeholder that is dropped below, so the caller learns nothing about
  // how the discard went.
  auto discard = [&staged] {
    staged.discard();
    return true;
  };
  (void)co_await run_blocking(config.file_executor, discard);
}

void sweep_stale_uploads(const StorageConfig& config) {
  // The directory is copied into the job because this function can return before the job runs,
  // when the config reference may no longer be valid.
  boost::asio::post(config.file_executor, [root = config.file_storage_dir] {
    const auto removed = remove_stale_uploads(root, stale_upload_age);
    // A sweep that removes nothing logs nothing; only a failure or a count above zero leaves a
    // line.
    if (!removed) {
      log::warn("stale upload sweep failed", {{"e", removed.error().describe()}});
    } else if (*removed > 0) {
      log::info("removed stale temporary uploads", {{"count", std::to_string(*removed)}});
    }
  });
}

}  // namespace tarnwick::storage
