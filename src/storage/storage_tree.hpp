#pragma once
// The one way into the storage directory: from a descriptor of the root, one
// component at a time with openat, each step refusing to follow a symbolic
// link by itself (O_NOFOLLOW). Writing and removing never pass a link; reading
// may follow one, but only by resolving it here, against the components
// already walked, and only while it stays below the root. The calls block.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tarnwick::storage {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports close's own failure (a delayed write error): 0 or
  // the errno value.
  int close_checked();

 private:
  void reset();
  int fd_ = -1;
};

// The segments of a normalised relative path.
std::vector<std::string> split_segments(std::string_view normalized);

// The root as configured (it may itself be a link: it is trusted); with
// `create`, a missing root is created with its ancestors. The errno value on
// failure.
std::expected<Fd, int> open_storage_root(const std::filesystem::path& root, bool create);

// Walks from `root` through `directories`, each of which must be a real
// directory (a link or anything else fails: ELOOP, ENOTDIR), and returns the
// last one (the root itself for none). With `create`, missing directories are
// made on the way.
std::expected<Fd, int> open_directory_strictly(const Fd& root, const std::vector<std::string>& directories,
                                               bool create);

// An entry opened for reading, and the link-free segments it was reached by.
struct ReadEntry {
  Fd fd;
  std::vector<std::string> resolved;  // empty for the root itself
};

// Opens `segments` below the root read-only (O_NONBLOCK, so a named pipe does
// not block). A symbolic link met on the way is read and resolved lexically
// against the directories walked so far (an absolute target must lie below
// `root_path`, the root's canonical path); a target leaving the root, or more
// than 40 links, fails. Nothing is opened through the kernel's own link
// resolution.
std::expected<ReadEntry, int> open_for_reading(const Fd& root, const std::filesystem::path& root_path,
                                               std::vector<std::string> segments);

// Temporary upload files: ".upload-" … ".tmp". They hold bytes that no record
// points to yet; they are never served and never accepted as a stored name.
bool is_temporary_upload_name(std::string_view name);

// The process a temporary upload name belongs to. `machine` tells one boot
// of one kernel and one process-id namespace from every other, so a pid is
// only ever compared with the processes it was taken from; `host` keeps two
// machines that share the storage directory apart as well.
struct UploadOwner {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;  // the process's start, in clock ticks after boot
  std::string machine;
  std::string host;

  friend bool operator==(const UploadOwner&, const UploadOwner&) = default;
};

// This process, or nullopt where /proc cannot tell its identity.
const std::optional<UploadOwner>& this_upload_owner();

// ".upload-<pid>-<start>-<machine>-<random>-<host>.tmp" for `owner`; without
// an owner the name carries only the random part (".upload-<random>.tmp"),
// as names did before they carried their owner.
std::string new_temporary_upload_name(const std::optional<UploadOwner>& owner);
std::string new_temporary_upload_name();  // for this process

// The owner a temporary upload name carries, if it carries one.
std::optional<UploadOwner> temporary_upload_owner(std::string_view name);

// True only when `owner` is a process of this very machine (same host, boot
// and pid namespace) that no longer runs: its pid is gone, or now belongs to
// a process that started at another time. Anyone else's files are not ours
// to judge.
bool upload_owner_has_ended(const UploadOwner& owner);

}  // namespace tarnwick::storage
