#include "storage/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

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
    if (byte == 0xC2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::unexpected<StorageError> failure(std::string_view message, int error_number = 0) {
  StorageError error{std::string(message), {}};
  if (error_number != 0) error.cause = std::error_code(error_number, std::system_category());
  return std::unexpected(std::move(error));
}

std::unexpected<StorageError> failure(std::string_view prefix, const fs::path& path, int error_number) {
  return failure(std::string(prefix) + path.string(), error_number);
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's own failure (a delayed write error).
  int close_checked() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory below `parent` named `name`, refusing a symbolic link
// (O_NOFOLLOW makes the open fail with ELOOP) or anything else that is not a
// directory, so that no link below the root can lead elsewhere.
Fd open_subdirectory(const Fd& parent, const std::string& name) {
  return Fd(::openat(parent.get(), name.c_str(), directory_flags));
}

std::vector<std::string> split_segments(const std::string& normalized) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = normalized.find('/', start);
    segments.emplace_back(normalized.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

std::string temporary_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char name[48];
  std::snprintf(name, sizeof name, ".upload-%016llx.tmp", static_cast<unsigned long long>(generator()));
  return name;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Writes `bytes` into a new temporary file in `directory` and renames it to
// `name`; the temporary file never outlives a failure.
int replace_file(const Fd& directory, const std::string& name, std::string_view bytes) {
  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    temp = temporary_name();
    file = Fd(::openat(directory.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid() && errno != EEXIST) return errno;
  }
  if (!file.valid()) return EEXIST;

  int error = write_all(file.get(), bytes);
  // The data must be on disk before the rename makes it visible under the
  // target's name, or a crash could leave the target empty.
  if (error == 0 && ::fdatasync(file.get()) != 0) error = errno;
  if (error == 0) error = file.close_checked();
  if (error == 0 && ::renameat(directory.get(), temp.c_str(), directory.get(), name.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(directory.get(), temp.c_str(), 0);
  return error;
}

}  // namespace

std::string StorageError::describe() const {
  if (!cause) return message;
  return message + ": " + cause.message();
}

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
    if (segment == "..") return failure(escapes_root_text);
    if (!utf8::is_valid(segment)) return failure(invalid_utf8_text);
    if (has_unsupported_character(segment)) return failure(unsupported_text);
    if (!result.empty()) result.push_back('/');
    result.append(segment);
  }
  if (result.empty()) return failure(empty_path_text);
  return result;
}

std::expected<void, StorageError> write_local_file(const fs::path& root, std::string_view relative,
                                                   std::string_view bytes) {
  auto normalized = normalize_relative_path(relative);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  const fs::path absolute = root / *normalized;
  const fs::path parent = absolute.parent_path();
  constexpr std::string_view directory_error = "create upload directory ";
  constexpr std::string_view write_error = "write upload ";

  // The root itself is trusted as configured (it may be a link); it is
  // created with its ancestors if it has gone missing.
  Fd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return failure(directory_error, parent, ec.value());
    directory = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!directory.valid()) return failure(directory_error, parent, errno);

  // Below the root, each directory is created (if missing) and entered one at
  // a time, never through a symbolic link.
  std::vector<std::string> segments = split_segments(*normalized);
  const std::string name = std::move(segments.back());
  segments.pop_back();
  for (const std::string& segment : segments) {
    if (::mkdirat(directory.get(), segment.c_str(), 0755) != 0 && errno != EEXIST) {
      return failure(directory_error, parent, errno);
    }
    Fd next = open_subdirectory(directory, segment);
    if (!next.valid()) return failure(directory_error, parent, errno);
    directory = std::move(next);
  }

  // The rename would replace a link rather than follow it, but a link or a
  // directory at the target is refused before any byte is written.
  struct stat target {};
  if (::fstatat(directory.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return failure(write_error, absolute, ELOOP);
    if (S_ISDIR(target.st_mode)) return failure(write_error, absolute, EISDIR);
  }
  if (const int error = replace_file(directory, name, bytes); error != 0) {
    return failure(write_error, absolute, error);
  }
  return {};
}

std::expected<void, StorageError> remove_local_file(const fs::path& root, std::string_view relative) {
  auto normalized = normalize_relative_path(relative);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  const fs::path absolute = root / *normalized;
  constexpr std::string_view remove_error = "remove upload ";

  // A missing directory on the way means a missing file: already removed.
  Fd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    if (errno == ENOENT) return {};
    return failure(remove_error, absolute, errno);
  }
  std::vector<std::string> segments = split_segments(*normalized);
  const std::string name = std::move(segments.back());
  segments.pop_back();
  for (const std::string& segment : segments) {
    Fd next = open_subdirectory(directory, segment);
    if (!next.valid()) {
      if (errno == ENOENT) return {};
      return failure(remove_error, absolute, errno);
    }
    directory = std::move(next);
  }

  struct stat target {};
  if (::fstatat(directory.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failure(remove_error, absolute, errno);
  }
  if (S_ISLNK(target.st_mode)) return failure(remove_error, absolute, ELOOP);
  if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return failure(remove_error, absolute, errno);
  }
  return {};
}

}  // namespace tarnwick::storage
