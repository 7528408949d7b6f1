/*
 * Opens directories and files below a storage root by descriptor, one segment at a time, so
 * renaming a directory cannot redirect a walk that has already passed it. The strict walk refuses
 * a link at any segment and can create directories; the reading walk resolves links itself and
 * keeps them below the root. Both start from the opened root, whose own path may be a link.
 * Failures travel as errno values.
 */
#include "storage/storage_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <random>
#include <system_error>

namespace tarnwick::storage {

namespace fs = std::filesystem;

// Closes the descriptor held so far, so a walk that assigns the next directory over the current
// one keeps just one open.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Gives up the descriptor before looking at the result, so a failed close is not repeated by a
// later reset.
int Fd::close_checked() {
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// O_NOFOLLOW guards just the last component of a path, so these flags protect a walk only when
// each open gets a single name.
constexpr int strict_directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Ends link cycles such as a -> b -> a, which would refill the reading walk forever.
constexpr int max_links = 40;
// Deeper than any stored path may be; bounds the descriptors held while
// reading.
constexpr std::size_t max_read_depth = 64;

// Component-wise, so "/srv/store-old" is not taken to lie inside "/srv/store".
bool lies_within(const fs::path& root, const fs::path& candidate) {
  auto root_part = root.begin();
  auto candidate_part = candidate.begin();
  for (; root_part != root.end(); ++root_part, ++candidate_part) {
    if (root_part->empty()) continue;  // a trailing "/" of the root
    if (candidate_part == candidate.end() || *candidate_part != *root_part) return false;
  }
  return true;
}

std::expected<std::string, int> read_link(const Fd& directory, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t length = ::readlinkat(directory.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    // readlinkat cuts a long target without saying so; only a result shorter than the buffer is
    // known to be whole.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() >= 65536) return std::unexpected(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

}  // namespace

// Keeps empty pieces: "a//b" gives "a", "", "b", and "" gives one empty segment, so the result is
// never empty.
std::vector<std::string> split_segments(std::string_view normalized) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = normalized.find('/', start);
    segments.emplace_back(normalized.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::expected<Fd, int> open_storage_root(const fs::path& root, bool create) {
  Fd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() && errno == ENOENT && create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.value());
    directory = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!directory.valid()) return std::unexpected(errno);
  return directory;
}

std::expected<Fd, int> open_directory_strictly(const Fd& root, const std::vector<std::string>& directories,
                                               bool create) {
  // A second descriptor for the root, so the caller's stays open and an empty list yields the root
  // itself.
  Fd directory(::openat(root.get(), ".", strict_directory_flags));
  if (!directory.valid()) return std::unexpected(errno);
  for (const std::string& name : directories) {
    // EEXIST is fine, also when another writer just made the directory; the strict open below
    // rejects a link or a file of that name.
    if (create && ::mkdirat(directory.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
    Fd next(::openat(directory.get(), name.c_str(), strict_directory_flags));
    if (!next.valid()) return std::unexpected(errno);
    directory = std::move(next);
  }
  return directory;
}

// Works off a queue of segments, putting a link's target in place of its name. With a -> "x/y",
// "a/b.png" becomes x, y, b.png, and the entry returned carries the link-free path x/y/b.png.
std::expected<ReadEntry, int> open_for_reading(const Fd& root, const fs::path& root_path,
                                               std::vector<std::string> segments) {
  std::deque<std::string> pending(std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
  std::vector<std::string> resolved;
  std::vector<Fd> directories;  // directories[i] is the directory resolved[0..i] names
  int links = 0;
  const auto current = [&]() -> const Fd& { return directories.empty() ? root : directories.back(); };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Only link targets bring "..": it climbs the link-free walk so far.
      if (resolved.empty()) return std::unexpected(EXDEV);
      resolved.pop_back();
      directories.pop_back();
      continue;
    }
    const bool last = pending.empty();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    Fd next(::openat(current().get(), name.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (last ? 0 : O_DIRECTORY)));
    if (!next.valid()) {
      // A link fails the open with ELOOP, or ENOTDIR where a directory is
      // required; anything that is not a link fails readlinkat.
      const int error = errno;
      if (error != ELOOP && error != ENOTDIR) return std::unexpected(error);
      auto target = read_link(current(), name);
      // Reports the open's error, so a plain file in mid-path gives ENOTDIR rather than
      // readlinkat's EINVAL.
      if (!target) return std::unexpected(error);
      if (++links > max_links) return std::unexpected(ELOOP);
      if (target->empty()) return std::unexpected(ENOENT);
      const fs::path target_path(*target);
      std::vector<std::string> target_segments;
      if (target_path.is_absolute()) {
        // ".." is folded away before the containment check, then the walk restarts at the root.
        // This compares text, so root_path must be absolute and spelled as link targets spell it.
        const fs::path normal = target_path.lexically_normal();
        if (!lies_within(root_path, normal)) return std::unexpected(EXDEV);
        resolved.clear();
        directories.clear();
        for (const auto& part : normal.lexically_relative(root_path)) target_segments.push_back(part.string());
      } else {
        target_segments = split_segments(*target);
      }
      pending.insert(pending.begin(), std::make_move_iterator(target_segments.begin()),
                     std::make_move_iterator(target_segments.end()));
      continue;
    }
    resolved.push_back(std::move(name));
    // The last entry may also be a directory, as O_DIRECTORY was not asked for.
    if (last) return ReadEntry{std::move(next), std::move(resolved)};
    if (resolved.size() > max_read_depth) return std::unexpected(ENAMETOOLONG);
    directories.push_back(std::move(next));
  }
  // Nothing named, or a link whose target ended in a directory ("sub/.").
  Fd directory(::openat(current().get(), ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (!directory.valid()) return std::unexpected(errno);
  return ReadEntry{std::move(directory), std::move(resolved)};
}

bool is_temporary_upload_name(std::string_view name) {
  constexpr std::string_view prefix = ".upload-";
  constexpr std::string_view suffix = ".tmp";
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// One generator per thread needs no lock. Names are random, not guaranteed unique, so the file
// must be created exclusively.
std::string new_temporary_upload_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char name[48];
  std::snprintf(name, sizeof name, ".upload-%016llx.tmp", static_cast<unsigned long long>(generator()));
  return name;
}

}  // namespace tarnwick::storage
