#pragma once
// A streaming reader for multipart/form-data bodies (RFC 7578 over the
// multipart syntax of RFC 2046).
//
// The parser is pushed the body in chunks of any size and reports what it
// finds through a MultipartHandler: a part's parsed headers, its content in
// pieces, its end, and the end of the form. Where the chunks are cut makes no
// difference to the result, apart from how a part's content is divided into
// pieces. Work is linear in the input; only a part's header block is buffered,
// and only up to a limit.
//
// This file deliberately depends on the standard library alone (no <expected>,
// no Boost) so that the fuzz target can compile it on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::storage {

// The boundary parameter of a Content-Type value whose media type is
// multipart/form-data (compared case-insensitively); quoted or bare. nullopt
// for any other media type, a missing parameter, or a boundary that is not
// 1 to 70 printable ASCII characters (spaces allowed, but not at the end).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// What a part's headers say about it.
struct PartHeaders {
  // Content-Disposition parameters. A `filename*` in the RFC 5987 form
  // (UTF-8 or ISO-8859-1) takes precedence over `filename`. Quoted values
  // unescape only \" and \\; any other backslash is kept, because clients send
  // Windows paths such as "C:\tmp\x.png" without escaping them.
  std::optional<std::string> name;
  std::optional<std::string> filename;
  // The Content-Type header value with surrounding white space removed, and
  // its charset parameter in lower case.
  std::optional<std::string> content_type;
  std::optional<std::string> charset;

  friend bool operator==(const PartHeaders&, const PartHeaders&) = default;
};

// Receives what the parser finds, in body order.
class MultipartHandler {
 public:
  virtual void on_part_begin(const PartHeaders& headers) = 0;
  // A piece of the current part's content; the bytes are valid only during
  // the call. Pieces are never empty.
  virtual void on_part_data(std::string_view bytes) = 0;
  virtual void on_part_end() = 0;
  // The closing boundary was read; nothing more is reported.
  virtual void on_form_end() = 0;

 protected:
  ~MultipartHandler() = default;
};

struct MultipartError {
  std::string description;

  friend bool operator==(const MultipartError&, const MultipartError&) = default;
};

struct MultipartLimits {
  // Bytes of one part's header block, the blank line that ends it included.
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_parts = 1000;
};

class MultipartParser {
 public:
  // `handler` must outlive the parser. An unusable boundary (empty, longer
  // than 70 bytes, or containing a control character) makes every call fail.
  MultipartParser(std::string_view boundary, MultipartHandler& handler, MultipartLimits limits = {});

  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next chunk of the body. After the first error the parser
  // stays failed and returns that error again; after the form's end the rest
  // of the body (the epilogue) is ignored.
  std::optional<MultipartError> feed(std::string_view chunk);

  // The body has ended: an error unless the closing boundary was read.
  std::optional<MultipartError> finish();

  // The closing boundary has been read.
  bool form_ended() const { return state_ == State::epilogue; }

 private:
  enum class State {
    preamble,        // before the first boundary; bytes are ignored
    after_boundary,  // a delimiter was read; "--", padding or CRLF follows
    padding,         // transport padding (spaces, tabs) before the CRLF
    close_dash,      // one "-" of the closing "--" was read
    line_feed,       // the CR ending the boundary line was read
    headers,         // collecting a part's header block
    body,            // a part's content
    epilogue,        // after the closing boundary; bytes are ignored
    failed,
  };

  std::size_t scan_for_delimiter(std::string_view chunk, std::size_t pos);
  std::size_t consume_boundary_tail(std::string_view chunk, std::size_t pos);
  std::size_t collect_headers(std::string_view chunk, std::size_t pos);
  void emit_data(std::string_view bytes);
  void delimiter_found();
  std::optional<MultipartError> fail(std::string description);

  // "\r\n--" followed by the boundary. Its CR occurs nowhere but at index 0
  // (the boundary has no control characters), so a failed partial match never
  // hides the start of another one and the bytes held back are always a
  // prefix of this text: nothing but their count has to be kept.
  std::string delimiter_;
  MultipartHandler& handler_;
  MultipartLimits limits_;
  State state_ = State::preamble;
  std::size_t matched_ = 0;  // delimiter bytes matched so far at the end of the input
  std::size_t parts_ = 0;
  std::string header_block_;     // starts with the CRLF of the boundary line
  std::size_t header_scanned_ = 0;  // header_block_ searched up to here
  MultipartError error_;
};

}  // namespace tarnwick::storage
