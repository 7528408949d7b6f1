#pragma once
// Finding the file a "/files" request names, without ever leaving the storage
// directory. The lookup is blocking file-system work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tarnwick::storage {

// An open regular file; the descriptor closes with the object.
class OpenFile {
 public:
  OpenFile(int descriptor, std::uint64_t size, std::int64_t modified_unix_seconds);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::uint64_t size() const { return size_; }
  std::int64_t modified_unix_seconds() const { return modified_; }

  // Blocking: reads up to `length` bytes at `offset`, fewer only at the end of
  // the file (0 when the file has shrunk below `offset`).
  std::size_t read_at(char* into, std::size_t length, std::uint64_t offset, boost::system::error_code& error) const;

 private:
  int descriptor_;
  std::uint64_t size_;
  std::int64_t modified_;
};

// The request path after "/files", decoded and split into safe segments.
struct RequestedPath {
  std::filesystem::path relative;  // empty for the storage directory itself
  bool trailing_slash = false;  // ends in "/" or in a "." segment: names a directory
};

// Percent-decodes the raw path and refuses, with nothing, whatever could name
// something outside the storage directory or is not a plain path: bad escapes,
// NUL, backslashes, ".." segments. Empty and "." segments are skipped.
std::optional<RequestedPath> decode_requested_path(std::string_view relative_target);

struct FileLookup {
  enum class Kind {
    missing,          // answer 404
    add_slash,        // a directory with an index, named without the trailing "/"
    file,             // serve `file`
  };
  Kind kind = Kind::missing;
  std::shared_ptr<const OpenFile> file;
  std::string name;  // the served file's name, for its content type
};

// Blocking. Symbolic links are followed only while they stay inside the
// storage directory; anything that is neither a regular file nor a directory
// (devices, pipes) counts as missing.
FileLookup look_up_stored_file(const std::filesystem::path& storage_dir, const RequestedPath& requested);

}  // namespace tarnwick::storage
