#include "storage/file_tasks.hpp"

#include "host/blocking_call.hpp"
#include "storage/stored_name.hpp"

namespace tarnwick::storage {

boost::asio::awaitable<std::optional<std::string>> digest_upload(const StorageConfig& config, const std::string& bytes) {
  auto digest = [&bytes] { return sha256_hex(bytes); };
  co_return co_await run_blocking(config.file_executor, digest);
}

boost::asio::awaitable<std::expected<void, StorageError>> write_stored_file(const StorageConfig& config,
                                                                            const std::string& relative,
                                                                            const std::string& bytes) {
  auto write = [&config, &relative, &bytes] { return write_local_file(config.file_storage_dir, relative, bytes); };
  co_return co_await run_blocking(config.file_executor, write);
}

boost::asio::awaitable<std::expected<void, StorageError>> remove_stored_file(const StorageConfig& config,
                                                                             const std::string& relative) {
  auto remove = [&config, &relative] { return remove_local_file(config.file_storage_dir, relative); };
  co_return co_await run_blocking(config.file_executor, remove);
}

}  // namespace tarnwick::storage
