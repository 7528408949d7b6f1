/*
 * Reads an upload form by feeding the buffered body to a MultipartParser, which calls back into a
 * collector. The collector gathers one part's bytes at a time and moves them into the form only
 * when the part ends, so a part still open at the end marks where reading stopped.
 */
#include "storage/upload_form.hpp"

#include <utility>

#include "storage/multipart.hpp"
#include "storage/part_text.hpp"

namespace tarnwick::storage {

namespace {

class UploadFormCollector final : public MultipartHandler {
 public:
  void on_part_begin(const PartHeaders& headers) override {
    in_part_ = true;
    bytes_.clear();
    if (headers.name == "file") {
      kind_ = Kind::file;
      if (headers.filename) form_.file_name = *headers.filename;
      if (headers.content_type) form_.content_type = *headers.content_type;
    } else if (headers.name == "path") {
      kind_ = Kind::path;
      charset_ = headers.charset;
    } else {
      kind_ = Kind::skipped;
    }
  }

  void on_part_data(std::string_view bytes) override {
    if (kind_ != Kind::skipped) bytes_.append(bytes);
  }

  void on_part_end() override {
    in_part_ = false;
    if (kind_ == Kind::file) form_.content = std::move(bytes_);
    if (kind_ == Kind::path) form_.path = decode_part_text(bytes_, charset_);
    // A moved-from string has no promised value; clearing it makes it empty for sure.
    bytes_.clear();
  }

  void on_form_end() override {}

  // The form stopped: a part still open could not be read to its end.
  std::expected<UploadForm, FilePartUnreadable> result() && {
    // An unfinished part outweighs earlier complete ones: a second "file" part cut short fails the
    // form, and a second "path" cut short drops the first path.
    if (in_part_ && kind_ == Kind::file) return std::unexpected(FilePartUnreadable{});
    if (in_part_ && kind_ == Kind::path) form_.path.reset();
    return std::move(form_);
  }

 private:
  enum class Kind { file, path, skipped };
  UploadForm form_;
  bool in_part_ = false;
  Kind kind_ = Kind::skipped;
  std::optional<std::string> charset_;
  std::string bytes_;
};

}  // namespace

// finish() runs only for a complete body that feed() took without an error; otherwise an open part
// stays open for result() to judge.
std::expected<UploadForm, FilePartUnreadable> read_upload_form(std::string_view boundary, std::string_view body,
                                                               bool body_complete) {
  UploadFormCollector collector;
  MultipartParser parser(boundary, collector);
  // A failure of either call simply ends the form where it stands.
  if (!parser.feed(body) && body_complete) (void)parser.finish();
  return std::move(collector).result();
}

}  // namespace tarnwick::storage
