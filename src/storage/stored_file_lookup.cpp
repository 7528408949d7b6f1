#include "storage/stored_file_lookup.hpp"

#include "storage/storage_tree.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/percent.hpp"

namespace tarnwick::storage {
namespace fs = std::filesystem;
namespace {

struct Opened {
  Fd fd;
  struct stat status {};
  std::vector<std::string> resolved;
};

// Opens `segments` below the storage root through the one walk of
// storage_tree.hpp: links are followed only while they stay inside.
std::optional<Opened> open_inside(const Fd& root, const fs::path& root_path, std::vector<std::string> segments) {
  auto entry = open_for_reading(root, root_path, std::move(segments));
  if (!entry) return std::nullopt;
  Opened opened{std::move(entry->fd), {}, std::move(entry->resolved)};
  // Asking the descriptor rather than the name means the type, size and time belong to the very
  // entry that was opened, even if the name is replaced meanwhile.
  if (::fstat(opened.fd.get(), &opened.status) != 0) return std::nullopt;
  return opened;
}

// release() takes the descriptor out of `opened`, so only the OpenFile closes it; call this once
// per Opened, after its type has been checked.
std::shared_ptr<const OpenFile> adopt_regular_file(Opened& opened) {
  return std::make_shared<const OpenFile>(opened.fd.release(), static_cast<std::uint64_t>(opened.status.st_size),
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
    // pread takes its own offset and leaves the descriptor's position alone, so readers sharing
    // one OpenFile do not disturb each other. After a short read of 60 out of 100 bytes, the next
    // round asks for 40 at offset + 60.
    const ssize_t got = ::pread(descriptor_, into + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error.assign(errno, boost::system::system_category());
      // The count covers the bytes read before the failure, so a caller must look at `error` as
      // well as at the result.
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
  // A path ending in "/" or in a "." segment ("a.png/.", "a.png/%2e") names
  // the directory before it, never a file.
  const std::string_view whole = *decoded;
  const std::string_view last = whole.substr(whole.rfind('/') + 1);
  requested.trailing_slash = !whole.empty() && (last.empty() || last == ".");
  std::string_view rest = whole;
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
  // Temporary upload files hold bytes no record points to yet.
  if (is_temporary_upload_name(requested.relative.filename().string())) return {};
  std::error_code error;
  const fs::path root_path = fs::canonical(storage_dir, error);
  if (error) return {};
  auto root = open_storage_root(root_path, false);
  if (!root) return {};

  std::vector<std::string> segments;
  for (const auto& part : requested.relative) segments.push_back(part.string());
  auto target = open_inside(*root, root_path, std::move(segments));
  if (!target) return {};
  // Nor through a link to one.
  if (!target->resolved.empty() && is_temporary_upload_name(target->resolved.back())) return {};

  if (S_ISREG(target->status.st_mode)) {
    // A file is not a directory: "a.png/" names nothing.
    if (requested.trailing_slash) return {};
    return {FileLookup::Kind::file, adopt_regular_file(*target), requested.relative.filename().string()};
  }
  if (!S_ISDIR(target->status.st_mode)) return {};

  // The index is walked to like any other file, so an index.html that is a
  // link out of the storage directory is refused.
  std::vector<std::string> index_segments = std::move(target->resolved);
  index_segments.emplace_back("index.html");
  auto index = open_inside(*root, root_path, std::move(index_segments));
  if (!index || !S_ISREG(index->status.st_mode)) return {};
  // The slash is asked for only once an index is known to open: "/docs" gives add_slash, "/docs/"
  // serves docs/index.html, and a directory without an index is missing in both forms.
  if (!requested.trailing_slash) return {FileLookup::Kind::add_slash};
  return {FileLookup::Kind::file, adopt_regular_file(*index), "index.html"};
}

}  // namespace tarnwick::storage
