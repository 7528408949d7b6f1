#pragma once
// Storage paths and the files behind them.
//
// A stored file is known by its normalised relative path below the storage
// root; no path reaches the file system without passing
// normalize_relative_path. The file operations are synchronous and block:
// callers run them on the executor meant for blocking file-system work.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::storage {

struct StorageError {
  std::string message;
  std::error_code cause;  // the system error, if any

  // "message: cause" for the log.
  std::string describe() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// Segments joined by single "/": backslashes count as "/", leading, repeated
// and trailing separators and "." segments are dropped. Fails with
//   "file path must not be empty"                (no segment left)
//   "file path escapes storage root"             (a ".." segment anywhere)
//   "file path must be valid UTF-8"
//   "file path contains unsupported characters"  (control characters, "#", "?")
// where the first failing segment decides.
std::expected<std::string, StorageError> normalize_relative_path(std::string_view text);

// Stores `bytes` at root/relative, creating missing directories. The bytes go
// to a temporary file in the target's directory that is then renamed over the
// target, so the path always holds either its old content or the new one, and
// of two concurrent writers the later rename wins. Nothing below the root may
// be a symbolic link (a link must not carry the write outside the root).
std::expected<void, StorageError> write_local_file(const std::filesystem::path& root, std::string_view relative,
                                                   std::string_view bytes);

// Deletes the file at root/relative; a file that is already missing counts as
// deleted. Symbolic links below the root are refused, as for writing.
std::expected<void, StorageError> remove_local_file(const std::filesystem::path& root, std::string_view relative);

}  // namespace tarnwick::storage
