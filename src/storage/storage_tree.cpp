/*
 * Walks the storage tree through directory descriptors, and names temporary uploads so that
 * another process can tell whether their writer is gone. Both walks start at a root descriptor
 * such as open_storage_root yields: open_directory_strictly refuses links, while open_for_reading
 * resolves them itself and fails with EXDEV when one leads outside the root. Failures come back as
 * errno values. new_temporary_upload_name and temporary_upload_owner share one name layout and
 * must change together; upload_owner_has_ended compares a parsed owner with this process's own,
 * which is worked out once.
 */
#include "storage/storage_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <random>
#include <system_error>

namespace tarnwick::storage {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::close_checked() {
  // The member becomes -1 before the result is known, so a failed close is not tried again on a
  // number that may already be reused. Unlike reset, this hands the error to the caller.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr int strict_directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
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
    // readlinkat cuts a long target without an error, so a completely filled buffer counts as
    // possibly cut. A 256-byte target therefore takes a second call with 512 bytes; a target that
    // still fills 65536 bytes fails.
    const ssize_t length = ::readlinkat(directory.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    if (target.size() >= 65536) return std::unexpected(ENAMETOOLONG);
    target.resize(target.size() * 2);
  }
}

}  // namespace

// Keeps empty segments: "a//b" gives "a", "" and "b", and empty text gives one empty segment.
// open_for_reading skips them.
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
  // No O_NOFOLLOW here: the root itself may be a link, unlike the directories below it.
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
  // Opening "." gives the walk a descriptor of its own, so the caller's root stays open and
  // untouched when directory is replaced.
  Fd directory(::openat(root.get(), ".", strict_directory_flags));
  if (!directory.valid()) return std::unexpected(errno);
  for (const std::string& name : directories) {
    // EEXIST is no failure, since another upload may have made the directory first. Whether the
    // name is a real directory and not a link is settled by the open that follows.
    if (create && ::mkdirat(directory.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
    Fd next(::openat(directory.get(), name.c_str(), strict_directory_flags));
    if (!next.valid()) return std::unexpected(errno);
    directory = std::move(next);
  }
  return directory;
}

// Resolves the path one segment at a time, because letting the kernel follow links could lead out
// of the root. At the top of each pass, resolved and directories have equal length, so ".." can
// drop one entry from both. The returned segments are the link-free path of what was opened.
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
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Every segment but the
    // last must be a directory.
    Fd next(::openat(current().get(), name.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (last ? 0 : O_DIRECTORY)));
    if (!next.valid()) {
      // A link fails the open with ELOOP, or ENOTDIR where a directory is
      // required; anything that is not a link fails readlinkat.
      const int error = errno;
      if (error != ELOOP && error != ENOTDIR) return std::unexpected(error);
      auto target = read_link(current(), name);
      if (!target) return std::unexpected(error);
      // Bounds links that point at each other: the 41st link on one walk fails.
      if (++links > max_links) return std::unexpected(ELOOP);
      if (target->empty()) return std::unexpected(ENOENT);
      const fs::path target_path(*target);
      std::vector<std::string> target_segments;
      if (target_path.is_absolute()) {
        const fs::path normal = target_path.lexically_normal();
        if (!lies_within(root_path, normal)) return std::unexpected(EXDEV);
        // An absolute target starts again from the root, so the walk so far is dropped. With root
        // "/srv/store", the target "/srv/store/a/b" leaves "a" and "b" to walk.
        resolved.clear();
        directories.clear();
        for (const auto& part : normal.lexically_relative(root_path)) target_segments.push_back(part.string());
      } else {
        target_segments = split_segments(*target);
      }
      // The target goes in front of what is still to be walked: if "cur" links to "v2/img", then
      // "cur/a.png" continues as "v2", "img", "a.png".
      pending.insert(pending.begin(), std::make_move_iterator(target_segments.begin()),
                     std::make_move_iterator(target_segments.end()));
      continue;
    }
    resolved.push_back(std::move(name));
    if (last) return ReadEntry{std::move(next), std::move(resolved)};
    // The last segment has returned by now, so this counts directories only: 64 may be held, the
    // 65th fails.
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

namespace {

constexpr std::string_view temporary_prefix = ".upload-";
constexpr std::string_view temporary_suffix = ".tmp";

// Reads at most 4096 bytes and drops the rest. It reads until end of file because one read may
// return less than is there.
std::optional<std::string> read_small_file(const char* path) {
  Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string content(4096, '\0');
  std::size_t used = 0;
  while (used < content.size()) {
    const ssize_t got = ::read(file.get(), content.data() + used, content.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

// Field 22 of /proc/<pid>/stat; the fields before it follow the command
// name, which is in parentheses and may itself hold spaces and ")".
std::optional<unsigned long long> process_start_ticks(pid_t pid, bool& missing) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  errno = 0;
  const auto stat = read_small_file(path.c_str());
  // Only ENOENT means that the process is gone; other failures leave its state unknown, which
  // upload_owner_has_ended must not take for an end.
  missing = !stat && errno == ENOENT;
  if (!stat) return std::nullopt;
  // The last ")" ends the command name, even for a name such as "a) b".
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After ")": state (field 3) … starttime (field 22).
  for (int field = 3; field < 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) return std::nullopt;
    // The space before the next field stays in rest. Nineteen passes skip fields 3 to 21, leaving
    // field 22 in front.
    rest.remove_prefix(end);
  }
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  unsigned long long ticks = 0;
  const auto parsed = std::from_chars(rest.data() + start, rest.data() + rest.size(), ticks);
  if (parsed.ec != std::errc()) return std::nullopt;
  return ticks;
}

// The boot id without its hyphens, then "n" and the pid namespace's inode.
std::optional<std::string> this_machine() {
  const auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!boot) return std::nullopt;
  std::string machine;
  for (const char c : *boot) {
    if (std::isxdigit(static_cast<unsigned char>(c))) machine.push_back(c);
  }
  if (machine.empty()) return std::nullopt;
  char namespace_link[64] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", namespace_link, sizeof namespace_link - 1);
  if (length <= 0) return std::nullopt;
  // "n" is no hex digit, so it marks where the boot id stops. Neither part can hold "-", which
  // separates the fields of an upload name.
  machine += 'n';
  for (const char c : std::string_view(namespace_link, static_cast<std::size_t>(length))) {
    if (c >= '0' && c <= '9') machine.push_back(c);
  }
  return machine;
}

// The host name as it may stand in a file name: letters, digits, "." and
// "-"; anything else becomes "_".
std::string this_host() {
  char name[256] = {};
  // The buffer is zeroed and its last byte is withheld, so the name ends in a null even if it was
  // cut.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  std::string host;
  for (const char* c = name; *c != '\0' && host.size() < 64; ++c) {
    const bool plain = std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-';
    host.push_back(plain ? *c : '_');
  }
  return host.empty() ? "unknown" : host;
}

std::optional<UploadOwner> find_this_owner() {
  UploadOwner owner;
  owner.pid = ::getpid();
  bool missing = false;
  const auto ticks = process_start_ticks(owner.pid, missing);
  auto machine = this_machine();
  // Both parts are required: a pid alone may be reused or belong to another machine. Without them,
  // names carry no owner and upload_owner_has_ended answers false.
  if (!ticks || !machine) return std::nullopt;
  owner.start_ticks = *ticks;
  owner.machine = std::move(*machine);
  owner.host = this_host();
  return owner;
}

// The whole text must be the number: "12x", empty text and values too large for the type are
// refused.
template <class Number>
bool parse_number(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

}  // namespace

const std::optional<UploadOwner>& this_upload_owner() {
  static const std::optional<UploadOwner> owner = find_this_owner();
  return owner;
}

std::string new_temporary_upload_name(const std::optional<UploadOwner>& owner) {
  // One generator per thread, so concurrent uploads need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char random[20];
  std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(generator()));
  std::string name(temporary_prefix);
  if (owner) {
    // With pid 812, start 4417, machine "ab1n42" and host "web-1" the name is
    // ".upload-812-4417-ab1n42-<16 hex digits>-web-1.tmp". Without an owner only the random part
    // stands between prefix and suffix.
    name += std::to_string(owner->pid) + '-' + std::to_string(owner->start_ticks) + '-' + owner->machine + '-';
  }
  name += random;
  if (owner) name += '-' + owner->host;
  name += temporary_suffix;
  return name;
}

std::string new_temporary_upload_name() { return new_temporary_upload_name(this_upload_owner()); }

std::optional<UploadOwner> temporary_upload_owner(std::string_view name) {
  if (!is_temporary_upload_name(name)) return std::nullopt;
  name.remove_prefix(temporary_prefix.size());
  name.remove_suffix(temporary_suffix.size());
  // pid, start, machine and random part never hold "-"; the host, last,
  // may.
  std::string_view fields[4];
  // Cuts four fields at the first four dashes and leaves the host in name, so "web-1" stays whole.
  // A name without an owner has no dash in its random part and gives nullopt.
  for (auto& field : fields) {
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    field = name.substr(0, dash);
    name.remove_prefix(dash + 1);
  }
  UploadOwner owner;
  // The pid must be positive because kill treats zero and negative values as process groups.
  if (!parse_number(fields[0], owner.pid) || owner.pid <= 0) return std::nullopt;
  if (!parse_number(fields[1], owner.start_ticks)) return std::nullopt;
  if (fields[2].empty() || fields[3].empty() || name.empty()) return std::nullopt;
  owner.machine = fields[2];
  owner.host = name;
  return owner;
}

// True only when the end is certain. Another machine, boot, pid namespace or host gives false,
// since the pid means nothing here.
bool upload_owner_has_ended(const UploadOwner& owner) {
  const auto& self = this_upload_owner();
  if (!self || owner.machine != self->machine || owner.host != self->host) return false;
  // The same pid with another start time belonged to an earlier process.
  if (owner.pid == self->pid) return owner.start_ticks != self->start_ticks;
  // Signal 0 sends nothing and only tests for the process. Other errors, such as EPERM, do not
  // show that it ended.
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return true;
  bool missing = false;
  const auto ticks = process_start_ticks(owner.pid, missing);
  if (missing) return true;
  // A live pid with different start ticks has been reused, so the owner is gone. Unreadable ticks
  // count as still running.
  return ticks && *ticks != owner.start_ticks;
}

}  // namespace tarnwick::storage
