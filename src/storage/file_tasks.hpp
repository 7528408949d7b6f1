#pragma once
// The blocking work of the file endpoints, run on the configured file executor
// and awaited from the request coroutine.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "storage/storage_config.hpp"
#include "storage/paths.hpp"

namespace tarnwick::storage {

// sha256_hex of `bytes`, off the request threads (uploads reach 100 MiB).
boost::asio::awaitable<std::optional<std::string>> digest_upload(const StorageConfig& config, const std::string& bytes);

// remove_local_file under config.file_storage_dir.
boost::asio::awaitable<std::expected<void, StorageError>> remove_stored_file(const StorageConfig& config,
                                                                             const std::string& relative);

// stage_local_file under config.file_storage_dir, and the steps that finish
// or undo a staged upload.
boost::asio::awaitable<std::expected<StagedFile, StorageError>> stage_stored_file(const StorageConfig& config,
                                                                                 const std::string& relative,
                                                                                 const std::string& bytes);
boost::asio::awaitable<std::expected<bool, StorageError>> place_staged_if_absent(const StorageConfig& config,
                                                                                StagedFile& staged);
boost::asio::awaitable<std::expected<void, StorageError>> replace_with_staged(const StorageConfig& config,
                                                                             StagedFile& staged);
boost::asio::awaitable<std::expected<void, StorageError>> remove_placed_file(const StorageConfig& config,
                                                                            StagedFile& staged);
boost::asio::awaitable<void> discard_staged(const StorageConfig& config, StagedFile& staged);

// Temporary upload files older than this are left over from uploads that
// never finished, whoever left them. (Those of this machine's processes that
// have ended go at once; the age is for names another host left, or names
// that do not carry their owner.)
inline constexpr std::chrono::seconds stale_upload_age{3600};

// Starts removing left-over temporary upload files below the storage
// directory (remove_stale_uploads) on the file executor and returns at once;
// the outcome goes to the log. Run at start-up.
void sweep_stale_uploads(const StorageConfig& config);

}  // namespace tarnwick::storage
