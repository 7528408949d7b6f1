#pragma once
// Storage paths and the files behind them.
//
// A stored file is known by its normalised relative path below the storage
// root; no path reaches the file system without passing
// normalize_relative_path. The file operations are synchronous and block:
// callers run them on the executor meant for blocking file-system work.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "storage/storage_tree.hpp"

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

// How an upload's bytes wait to be placed.
enum class Staging {
  // In a file without a name (O_TMPFILE) in the target's directory: nothing
  // can see it, and it vanishes with the process whatever ends it. Where the
  // file system has no such files, as `named`.
  unnamed,
  // Under a temporary name in the target's directory that carries this
  // process's identity (new_temporary_upload_name), so that start-up can
  // tell the leftovers of a process that has ended.
  named,
};

// An upload's bytes, in the target's directory until they are placed or
// discarded. Errors name the target as write_local_file's do. A clean-up
// that fails (a temporary name that cannot be removed) is logged at error
// with its path.
class StagedFile {
 public:
  // Puts the bytes at the target only if nothing is there: true when they
  // were placed, false when the target already holds an entry (the staged
  // bytes then stay staged).
  std::expected<bool, StorageError> place_if_absent();
  // Renames the bytes over whatever the target holds. Unnamed bytes first
  // get a temporary name; if the rename then fails, that name is removed
  // again.
  std::expected<void, StorageError> replace_target();
  // Removes the target again, after place_if_absent put the bytes there,
  // unless they are no longer there: another upload of the same path that
  // has since renamed its bytes over them keeps its file. (Between the check
  // and the removal such a rename can still slip in; the window is a few
  // system calls wide.)
  std::expected<void, StorageError> remove_placed();
  // Lets go of the staged bytes; nothing else is touched.
  void discard();

  // The temporary name the bytes wait under; empty when they have none.
  const std::string& temporary_name() const { return temporary_; }

 private:
  friend std::expected<StagedFile, StorageError> stage_local_file(const std::filesystem::path&, std::string_view,
                                                                  std::string_view, Staging);
  // Gives the unnamed bytes the name `name` in the directory: 0 or errno.
  int link_unnamed(const std::string& name) const;
  void remove_temporary(const std::string& name) const;

  Fd directory_;
  Fd unnamed_;             // the O_TMPFILE file, until placed or discarded
  std::string temporary_;  // otherwise the temporary name
  std::string target_;
  std::filesystem::path absolute_;
  // The staged file's identity, which placing keeps.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool staged_ = false;
};

// Normalises `relative`, creates its missing directories (never through a
// link), refuses a link or a directory at the target, and writes and syncs the
// bytes into a new file in the target's directory, staged as `staging` says.
// The target itself is not touched.
std::expected<StagedFile, StorageError> stage_local_file(const std::filesystem::path& root, std::string_view relative,
                                                         std::string_view bytes, Staging staging = Staging::unnamed);

// Removes temporary upload files anywhere below the root, without following
// links, and answers how many went: those a process of this machine left
// that no longer runs (upload_owner_has_ended) at once, any other (another
// host's, or a name without its owner) once last modified more than
// `max_age` ago. A removal that fails is logged at error with its path. A
// missing root has none.
std::expected<std::size_t, StorageError> remove_stale_uploads(const std::filesystem::path& root,
                                                              std::chrono::seconds max_age);

}  // namespace tarnwick::storage
