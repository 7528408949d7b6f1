#pragma once
// The fields of an upload form, read from a buffered multipart body.
//
// Parts are read in order until the form ends; a part that cannot be read
// ends the form as if it had closed there. "file" and "path" are compared
// exactly; other parts are skipped.
//   - "file": a file name or content type on the part replaces the current
//     one; its content replaces any earlier file's. A "file" part whose
//     content cannot be read fails the whole form.
//   - "path": decoded text (part_text.hpp) replaces the current path; a path
//     part that cannot be read leaves the path absent.
// A body that stopped early (over the size limit, a failed read) makes the
// part it stopped in unreadable.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::storage {

inline constexpr std::string_view default_upload_name = "upload.bin";
inline constexpr std::string_view default_upload_type = "application/octet-stream";

struct UploadForm {
  std::string file_name{default_upload_name};
  std::string content_type{default_upload_type};
  std::optional<std::string> path;
  std::optional<std::string> content;  // absent: no "file" part was read
};

// The only way reading the form fails as a whole.
struct FilePartUnreadable {};

// Copies the file part's content out of `body`.
std::expected<UploadForm, FilePartUnreadable> read_upload_form(std::string_view boundary, std::string_view body,
                                                               bool body_complete);
// Takes the file part's content out of `body` instead, which it trims in
// place (no second buffer of the file's size): `body` is left empty when a
// file part was read, and unchanged otherwise.
std::expected<UploadForm, FilePartUnreadable> read_upload_form(std::string_view boundary, std::string& body,
                                                               bool body_complete);

}  // namespace tarnwick::storage
