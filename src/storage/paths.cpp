#include "storage/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "host/logging.hpp"
#include "host/utf8.hpp"

namespace tarnwick::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view empty_path_text = "file path must not be empty";
constexpr std::string_view escapes_root_text = "file path escapes storage root";
constexpr std::string_view invalid_utf8_text = "file path must be valid UTF-8";
constexpr std::string_view unsupported_text = "file path contains unsupported characters";

// Control characters (Unicode category Cc: U+0000..U+001F, U+007F..U+009F),
// "#" and "?". The text is valid UTF-8, so U+0080..U+009F appear as C2 80..9F.
bool has_unsupported_character(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto byte = static_cast<unsigned char>(segment[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '#' || byte == '?') return true;
    // U+0085, for example, arrives as C2 85. The second byte must be checked too, since C2 also
    // leads printable characters such as U+00A9 (C2 A9).
    if (byte == 0xC2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// An error_number of 0 means no system call was involved; cause then stays empty and describe()
// gives the message alone.
std::unexpected<StorageError> failure(std::string_view message, int error_number = 0) {
  StorageError error{std::string(message), {}};
  if (error_number != 0) error.cause = std::error_code(error_number, std::system_category());
  return std::unexpected(std::move(error));
}

// Taking the error number by value fixes errno before the string work below can change it.
std::unexpected<StorageError> failure(std::string_view prefix, const fs::path& path, int error_number) {
  return failure(std::string(prefix) + path.string(), error_number);
}

// Returns 0 or the errno value. A short write is not an error: the loop goes on with the bytes
// that remain.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (written < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

struct Temporary {
  Fd unnamed;        // an O_TMPFILE file, or
  std::string name;  // the temporary name
  dev_t device = 0;
  ino_t inode = 0;
};

// Removes a temporary name: true when it went, false when it was gone
// already or stays, which the log then says with its path.
bool remove_temporary_name(const Fd& directory, const fs::path& directory_path, const std::string& name) {
  if (::unlinkat(directory.get(), name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  const int error = errno;
  log::error("temporary upload removal failed",
             {{"e", std::error_code(error, std::system_category()).message()}, {"path", (directory_path / name).string()}});
  return false;
}

// The file systems without O_TMPFILE refuse it with one of these.
bool lacks_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Writes `bytes` into a new file in `directory` (unnamed where it can be) and
// answers it; on failure nothing of it is left, or the log says what is.
std::expected<Temporary, int> write_temporary(const Fd& directory, const fs::path& directory_path,
                                              std::string_view bytes, Staging staging) {
  Temporary temporary;
  Fd file;
  if (staging == Staging::unnamed) {
    file = Fd(::openat(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!file.valid() && !lacks_unnamed_files(errno)) return std::unexpected(errno);
  }
  const bool named = !file.valid();
  for (int attempt = 0; named && attempt < 16 && !file.valid(); ++attempt) {
    temporary.name = new_temporary_upload_name();
    file = Fd(::openat(directory.get(), temporary.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0644));
    if (!file.valid() && errno != EEXIST) return std::unexpected(errno);
  }
  if (!file.valid()) return std::unexpected(EEXIST);

  int error = write_all(file.get(), bytes);
  // The data must be on disk before the file gets the target's name, or a
  // crash could leave the target empty.
  if (error == 0 && ::fdatasync(file.get()) != 0) error = errno;
  struct stat identity {};
  if (error == 0 && ::fstat(file.get(), &identity) != 0) error = errno;
  // An unnamed file stays open until it is placed: closing it would free it.
  if (error == 0 && named) error = file.close_checked();
  if (error != 0) {
    if (named) (void)remove_temporary_name(directory, directory_path, temporary.name);
    return std::unexpected(error);
  }
  if (!named) {
    // Held read-only from here on (the file stays linkable): a file open for
    // writing would keep the file system from being remounted read-only
    // while the upload waits for its record. Without /proc the writable
    // descriptor serves as well.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    Fd reading(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (reading.valid()) {
      error = file.close_checked();
      if (error != 0) return std::unexpected(error);
      file = std::move(reading);
    }
    temporary.unnamed = std::move(file);
  }
  temporary.device = identity.st_dev;
  temporary.inode = identity.st_ino;
  return temporary;
}

constexpr std::string_view directory_error = "create upload directory ";
constexpr std::string_view write_error = "write upload ";
constexpr std::string_view remove_error = "remove upload ";

// Below this many levels the sweep does not look (stored paths are far
// shallower).
constexpr int sweep_depth_limit = 64;

// Whether the temporary upload file `name`, last modified at `modified`, is
// a leftover to remove.
bool is_leftover(std::string_view name, std::chrono::system_clock::time_point modified,
                 std::chrono::system_clock::time_point cutoff) {
  if (const auto owner = temporary_upload_owner(name); owner && upload_owner_has_ended(*owner)) return true;
  return modified < cutoff;
}

void sweep_directory(const Fd& directory, const fs::path& directory_path, std::chrono::system_clock::time_point cutoff,
                     int depth, std::size_t& removed) {
  const int listing_fd = ::dup(directory.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> subdirectories;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(directory.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      subdirectories.emplace_back(name);
    } else if (S_ISREG(status.st_mode) && is_temporary_upload_name(name)) {
      const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec));
      if (is_leftover(name, modified, cutoff) && remove_temporary_name(directory, directory_path, entry->d_name)) {
        ++removed;
      }
    }
  }
  ::closedir(listing);
  if (depth >= sweep_depth_limit) return;
  for (const std::string& name : subdirectories) {
    // O_NOFOLLOW: a directory swapped for a link meanwhile is not entered.
    Fd sub(::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) sweep_directory(sub, directory_path / name, cutoff, depth + 1, removed);
  }
}

}  // namespace

std::string StorageError::describe() const {
  if (!cause) return message;
  return message + ": " + cause.message();
}

// Returns segments joined by single slashes, with no leading or trailing one: "\a//./b\c.png"
// becomes "a/b/c.png". A successful result has at least one segment, which callers rely on when
// they take the last one as the file name.
std::expected<std::string, StorageError> normalize_relative_path(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return failure(empty_path_text);

  std::string result;
  std::size_t start = first;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    // ".." is refused rather than resolved, so even "a/../b" fails.
    if (segment == "..") return failure(escapes_root_text);
    // Checking segment by segment loses nothing, because "/" is never part of a multi-byte UTF-8
    // sequence. It must precede the character check, which assumes valid UTF-8.
    if (!utf8::is_valid(segment)) return failure(invalid_utf8_text);
    if (has_unsupported_character(segment)) return failure(unsupported_text);
    if (!result.empty()) result.push_back('/');
    result.append(segment);
  }
  // Input such as "./." passes the earlier slash test but leaves no segment.
  if (result.empty()) return failure(empty_path_text);
  return result;
}

std::expected<StagedFile, StorageError> stage_local_file(const fs::path& root, std::string_view relative,
                                                         std::string_view bytes, Staging staging) {
  auto normalized = normalize_relative_path(relative);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  const fs::path absolute = root / *normalized;
  const fs::path parent = absolute.parent_path();

  // The root itself is trusted as configured (it may be a link); it is
  // created with its ancestors if it has gone missing. Below it, each
  // directory is created (if missing) and entered one at a time, never
  // through a symbolic link.
  auto root_fd = open_storage_root(root, true);
  if (!root_fd) return failure(directory_error, parent, root_fd.error());
  std::vector<std::string> segments = split_segments(*normalized);
  std::string name = std::move(segments.back());
  segments.pop_back();
  auto directory = open_directory_strictly(*root_fd, segments, true);
  if (!directory) return failure(directory_error, parent, directory.error());

  // A rename would replace a link rather than follow it, but a link or a
  // directory at the target is refused before any byte is written.
  struct stat target {};
  if (::fstatat(directory->get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return failure(write_error, absolute, ELOOP);
    if (S_ISDIR(target.st_mode)) return failure(write_error, absolute, EISDIR);
  }
  auto temporary = write_temporary(*directory, parent, bytes, staging);
  if (!temporary) return failure(write_error, absolute, temporary.error());

  StagedFile staged;
  staged.directory_ = std::move(*directory);
  staged.unnamed_ = std::move(temporary->unnamed);
  staged.temporary_ = std::move(temporary->name);
  staged.device_ = temporary->device;
  staged.inode_ = temporary->inode;
  staged.target_ = std::move(name);
  staged.absolute_ = absolute;
  staged.staged_ = true;
  return staged;
}

int StagedFile::link_unnamed(const std::string& name) const {
  // AT_EMPTY_PATH links the descriptor itself but needs CAP_DAC_READ_SEARCH
  // (without it: ENOENT); the descriptor's /proc entry needs nothing.
  if (::linkat(unnamed_.get(), "", directory_.get(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed_.get());
  if (::linkat(AT_FDCWD, self.c_str(), directory_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

void StagedFile::remove_temporary(const std::string& name) const {
  (void)remove_temporary_name(directory_, absolute_.parent_path(), name);
}

std::expected<bool, StorageError> StagedFile::place_if_absent() {
  if (unnamed_.valid()) {
    // A link never replaces anything.
    const int error = link_unnamed(target_);
    if (error == EEXIST) return false;
    if (error != 0) return failure(write_error, absolute_, error);
    unnamed_ = Fd();
    staged_ = false;
    return true;
  }
  if (::renameat2(directory_.get(), temporary_.c_str(), directory_.get(), target_.c_str(), RENAME_NOREPLACE) == 0) {
    staged_ = false;
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return failure(write_error, absolute_, errno);
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing
  // target just as well.
  if (::linkat(directory_.get(), temporary_.c_str(), directory_.get(), target_.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return failure(write_error, absolute_, errno);
  }
  discard();
  return true;
}

std::expected<void, StorageError> StagedFile::replace_target() {
  if (unnamed_.valid()) {
    // A link cannot replace: the bytes get a name of their own first, for
    // the few system calls until the rename (a crash in between leaves a
    // name that start-up knows for this process's).
    std::string name;
    int error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
      name = new_temporary_upload_name();
      error = link_unnamed(name);
    }
    if (error != 0) return failure(write_error, absolute_, error);
    if (::renameat(directory_.get(), name.c_str(), directory_.get(), target_.c_str()) != 0) {
      error = errno;
      remove_temporary(name);
      return failure(write_error, absolute_, error);
    }
    unnamed_ = Fd();
    staged_ = false;
    return {};
  }
  if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), target_.c_str()) != 0) {
    return failure(write_error, absolute_, errno);
  }
  staged_ = false;
  return {};
}

std::expected<void, StorageError> StagedFile::remove_placed() {
  struct stat target {};
  if (::fstatat(directory_.get(), target_.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failure(remove_error, absolute_, errno);
  }
  // Another upload of the same path has renamed its own bytes over ours
  // since: those are its record's, and stay.
  if (target.st_dev != device_ || target.st_ino != inode_) return {};
  if (::unlinkat(directory_.get(), target_.c_str(), 0) != 0 && errno != ENOENT) {
    return failure(remove_error, absolute_, errno);
  }
  return {};
}

void StagedFile::discard() {
  if (staged_ && !unnamed_.valid()) remove_temporary(temporary_);
  unnamed_ = Fd();
  staged_ = false;
}

std::expected<void, StorageError> write_local_file(const fs::path& root, std::string_view relative,
                                                   std::string_view bytes) {
  auto staged = stage_local_file(root, relative, bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto replaced = staged->replace_target();
  // discard returns nothing, so the rename error in replaced is what the caller sees.
  if (!replaced) staged->discard();
  return replaced;
}

std::expected<void, StorageError> remove_local_file(const fs::path& root, std::string_view relative) {
  auto normalized = normalize_relative_path(relative);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  const fs::path absolute = root / *normalized;

  // A missing directory on the way means a missing file: already removed.
  auto root_fd = open_storage_root(root, false);
  if (!root_fd) {
    if (root_fd.error() == ENOENT) return {};
    return failure(remove_error, absolute, root_fd.error());
  }
  std::vector<std::string> segments = split_segments(*normalized);
  const std::string name = std::move(segments.back());
  segments.pop_back();
  auto directory = open_directory_strictly(*root_fd, segments, false);
  if (!directory) {
    if (directory.error() == ENOENT) return {};
    return failure(remove_error, absolute, directory.error());
  }

  struct stat target {};
  if (::fstatat(directory->get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failure(remove_error, absolute, errno);
  }
  if (S_ISLNK(target.st_mode)) return failure(remove_error, absolute, ELOOP);
  // The file may vanish after the check above, so ENOENT again counts as removed. A directory at
  // this name is not deleted, since unlinkat without AT_REMOVEDIR refuses it.
  if (::unlinkat(directory->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return failure(remove_error, absolute, errno);
  }
  return {};
}

std::expected<std::size_t, StorageError> remove_stale_uploads(const fs::path& root, std::chrono::seconds max_age) {
  constexpr std::string_view sweep_error = "sweep temporary uploads ";
  auto root_fd = open_storage_root(root, false);
  if (!root_fd) {
    if (root_fd.error() == ENOENT) return 0;
    return failure(sweep_error, root, root_fd.error());
  }
  std::size_t removed = 0;
  sweep_directory(*root_fd, root, std::chrono::system_clock::now() - max_age, 0, removed);
  return removed;
}

}  // namespace tarnwick::storage
