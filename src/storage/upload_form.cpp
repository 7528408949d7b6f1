#include "storage/upload_form.hpp"

#include <cstdint>
#include <utility>

#include "storage/multipart.hpp"
#include "storage/part_text.hpp"

namespace tarnwick::storage {

namespace {

// Collects the form's fields. The file part's content is kept as the range
// of the body it occupies (the parser hands out views into the body it was
// fed), so that it can be taken out of the body rather than copied; only
// pieces that do not lie one after another in the body are copied.
class UploadFormCollector final : public MultipartHandler {
 public:
  explicit UploadFormCollector(std::string_view body) : body_(body) {}

  void on_part_begin(const PartHeaders& headers) override {
    in_part_ = true;
    bytes_.clear();
    part_begin_ = part_end_ = 0;
    copied_ = false;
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
    if (kind_ == Kind::skipped) return;
    if (kind_ == Kind::file && !copied_) {
      const std::size_t at = offset_in_body(bytes);
      if (at != npos && (part_end_ == part_begin_ || at == part_end_)) {
        if (part_end_ == part_begin_) part_begin_ = at;
        part_end_ = at + bytes.size();
        return;
      }
      // Not where the content so far ends: from here on it is copied.
      bytes_.assign(body_.substr(part_begin_, part_end_ - part_begin_));
      copied_ = true;
    }
    bytes_.append(bytes);
  }

  void on_part_end() override {
    in_part_ = false;
    if (kind_ == Kind::file) {
      form_.content.emplace();
      file_ = copied_ ? FileBytes{std::move(bytes_), 0, 0, true} : FileBytes{{}, part_begin_, part_end_, false};
    }
    if (kind_ == Kind::path) form_.path = decode_part_text(bytes_, charset_);
    bytes_.clear();
  }

  void on_form_end() override {}

  // The form stopped: a part still open could not be read to its end.
  // `owner`, when given, holds the body and gives up its bytes to the file
  // content; otherwise the content is copied out of the body.
  std::expected<UploadForm, FilePartUnreadable> result(std::string* owner) && {
    if (in_part_ && kind_ == Kind::file) return std::unexpected(FilePartUnreadable{});
    if (in_part_ && kind_ == Kind::path) form_.path.reset();
    if (form_.content) {
      if (file_.copied) {
        form_.content = std::move(file_.bytes);
      } else if (owner) {
        // Trimmed in place: the body's buffer becomes the content's.
        owner->resize(file_.end);
        owner->erase(0, file_.begin);
        form_.content = std::move(*owner);
        owner->clear();
      } else {
        form_.content.emplace(body_.substr(file_.begin, file_.end - file_.begin));
      }
    }
    return std::move(form_);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;
  enum class Kind { file, path, skipped };
  struct FileBytes {
    std::string bytes;  // when copied
    std::size_t begin = 0, end = 0;
    bool copied = false;
  };

  std::size_t offset_in_body(std::string_view bytes) const {
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto start = reinterpret_cast<std::uintptr_t>(body_.data());
    if (at < start || at - start > body_.size() || bytes.size() > body_.size() - (at - start)) return npos;
    return at - start;
  }

  std::string_view body_;
  UploadForm form_;
  bool in_part_ = false;
  Kind kind_ = Kind::skipped;
  std::optional<std::string> charset_;
  std::string bytes_;
  std::size_t part_begin_ = 0, part_end_ = 0;  // the current file part's range of the body
  bool copied_ = false;                        // ... or its content is in bytes_
  FileBytes file_;                             // the last file part read whole
};

std::expected<UploadForm, FilePartUnreadable> read_form(std::string_view boundary, std::string_view body,
                                                        bool body_complete, std::string* owner) {
  UploadFormCollector collector(body);
  MultipartParser parser(boundary, collector);
  // A failure of either call simply ends the form where it stands.
  if (!parser.feed(body) && body_complete) (void)parser.finish();
  return std::move(collector).result(owner);
}

}  // namespace

std::expected<UploadForm, FilePartUnreadable> read_upload_form(std::string_view boundary, std::string_view body,
                                                               bool body_complete) {
  return read_form(boundary, body, body_complete, nullptr);
}

std::expected<UploadForm, FilePartUnreadable> read_upload_form(std::string_view boundary, std::string& body,
                                                               bool body_complete) {
  return read_form(boundary, body, body_complete, &body);
}

}  // namespace tarnwick::storage
