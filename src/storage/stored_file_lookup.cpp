#include "storage/stored_file_lookup.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/percent.hpp"

namespace tarnwick::storage {
namespace fs = std::filesystem;
namespace {

// Component-wise, so "/srv/store-old" is not taken to lie inside "/srv/store".
bool lies_within(const fs::path& root, const fs::path& candidate) {
  auto root_part = root.begin();
  auto candidate_part = candidate.begin();
  for (; root_part != root.end(); ++root_part, ++candidate_part) {
    if (candidate_part == candidate.end() || *candidate_part != *root_part) return false;
  }
  return true;
}

struct Opened {
  int descriptor = -1;
  struct stat status {};
  fs::path resolved;
};

// Resolves every link in `path`, checks the result still lies inside `root`
// and opens it. The open refuses a link in the last place, so a link swapped
// in after the check fails instead of being followed.
std::optional<Opened> open_inside(const fs::path& root, const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error || !lies_within(root, resolved)) return std::nullopt;
  // O_NONBLOCK keeps a named pipe from blocking the open; reads of regular
  // files ignore it.
  const int descriptor = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) return std::nullopt;
  Opened opened{descriptor, {}, resolved};
  if (::fstat(descriptor, &opened.status) != 0) {
    ::close(descriptor);
    return std::nullopt;
  }
  return opened;
}

std::shared_ptr<const OpenFile> adopt_regular_file(const Opened& opened) {
  return std::make_shared<const OpenFile>(opened.descriptor, static_cast<std::uint64_t>(opened.status.st_size),
                                          static_cast<std::int64_t>(opened.status.st_mtim.tv_sec));
}

}  // namespace

OpenFile::OpenFile(int descriptor, std::uint64_t size, std::int64_t modified_unix_seconds)
    : descriptor_(descriptor), size_(size), modified_(modified_unix_seconds) {}

OpenFile::~OpenFile() { ::close(descriptor_); }

std::size_t OpenFile::read_at(char* into, std::size_t length, std::uint64_t offset,
                              boost::system::error_code& error) const {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(descriptor_, into + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error.assign(errno, boost::system::system_category());
      return done;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  error.clear();
  return done;
}

std::optional<RequestedPath> decode_requested_path(std::string_view relative_target) {
  const auto decoded = percent::decode(relative_target);
  if (!decoded) return std::nullopt;
  if (!decoded->empty() && decoded->front() != '/') return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;

  RequestedPath requested;
  requested.trailing_slash = !decoded->empty() && decoded->back() == '/';
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    requested.relative /= fs::path(std::string(segment));
  }
  return requested;
}

FileLookup look_up_stored_file(const fs::path& storage_dir, const RequestedPath& requested) {
  std::error_code error;
  const fs::path root = fs::canonical(storage_dir, error);
  if (error) return {};

  const auto target = open_inside(root, root / requested.relative);
  if (!target) return {};

  if (S_ISREG(target->status.st_mode)) {
    auto file = adopt_regular_file(*target);
    // A file is not a directory: "a.png/" names nothing.
    if (requested.trailing_slash) return {};
    return {FileLookup::Kind::file, std::move(file), requested.relative.filename().string()};
  }
  const bool is_directory = S_ISDIR(target->status.st_mode);
  ::close(target->descriptor);
  if (!is_directory) return {};

  // The index is resolved on its own, so an index.html that is a link out of
  // the storage directory is refused like any other.
  const auto index = open_inside(root, target->resolved / "index.html");
  if (!index) return {};
  if (!S_ISREG(index->status.st_mode)) {
    ::close(index->descriptor);
    return {};
  }
  auto file = adopt_regular_file(*index);
  if (!requested.trailing_slash) return {FileLookup::Kind::add_slash};
  return {FileLookup::Kind::file, std::move(file), "index.html"};
}

}  // namespace tarnwick::storage
