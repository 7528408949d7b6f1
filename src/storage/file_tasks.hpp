#pragma once
// The blocking work of the file endpoints, run on the configured file executor
// and awaited from the request coroutine.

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

// write_local_file under config.file_storage_dir.
boost::asio::awaitable<std::expected<void, StorageError>> write_stored_file(const StorageConfig& config,
                                                                            const std::string& relative,
                                                                            const std::string& bytes);

// remove_local_file under config.file_storage_dir.
boost::asio::awaitable<std::expected<void, StorageError>> remove_stored_file(const StorageConfig& config,
                                                                             const std::string& relative);

}  // namespace tarnwick::storage
