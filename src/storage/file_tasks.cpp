#include "storage/file_tasks.hpp"

#include "host/blocking_call.hpp"
#include "storage/stored_name.hpp"

namespace tarnwick::storage {

boost::asio::awaitable<std::optional<std::string>> digest_upload(const AppState& state, const std::string& bytes) {
  auto digest = [&bytes] { return sha256_hex(bytes); };
  co_return co_await run_blocking(state.file_executor, digest);
}

boost::asio::awaitable<std::expected<void, StorageError>> write_stored_file(const AppState& state,
                                                                            const std::string& relative,
                                                                            const std::string& bytes) {
  auto write = [&state, &relative, &bytes] { return write_local_file(state.file_storage_dir, relative, bytes); };
  co_return co_await run_blocking(state.file_executor, write);
}

boost::asio::awaitable<std::expected<void, StorageError>> remove_stored_file(const AppState& state,
                                                                             const std::string& relative) {
  auto remove = [&state, &relative] { return remove_local_file(state.file_storage_dir, relative); };
  co_return co_await run_blocking(state.file_executor, remove);
}

}  // namespace tarnwick::storage
