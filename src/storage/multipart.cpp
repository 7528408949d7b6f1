#include "storage/multipart.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "host/ascii.hpp"
#include "host/trim.hpp"
#include "storage/header_params.hpp"

namespace tarnwick::storage {

namespace {

constexpr std::size_t max_boundary_length = 70;  // RFC 2046
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view blank_line = "\r\n\r\n";

bool boundary_is_usable(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > max_boundary_length) return false;
  return std::none_of(boundary.begin(), boundary.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Reads the header block of one part: header lines, each ending in CRLF, the
// blank line excluded. Folded continuation lines join their header.
std::optional<PartHeaders> parse_part_headers(std::string_view block, std::string& error) {
  std::optional<std::string> disposition;
  std::optional<std::string> content_type;
  std::string* last_value = nullptr;  // for continuation lines
  std::string folded_other;           // continuation target of headers we ignore

  while (!block.empty()) {
    const std::size_t end = block.find(crlf);  // every line ends in CRLF
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end + crlf.size());

    if (line.front() == ' ' || line.front() == '\t') {
      if (last_value == nullptr) {
        error = "part header block starts with a continuation line";
        return std::nullopt;
      }
      last_value->push_back(' ');
      last_value->append(trim::blanks(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view{} : trim::blanks(line.substr(0, colon));
    if (name.empty()) {
      error = "malformed part header line";
      return std::nullopt;
    }
    const std::string_view value = trim::blanks(line.substr(colon + 1));
    // The first occurrence of a header counts; repeats are ignored.
    std::optional<std::string>* target = nullptr;
    if (ascii::iequals(name, "content-disposition")) {
      target = &disposition;
    } else if (ascii::iequals(name, "content-type")) {
      target = &content_type;
    }
    if (target != nullptr && !target->has_value()) {
      target->emplace(value);
      last_value = &**target;
    } else {
      folded_other.assign(value);
      last_value = &folded_other;
    }
  }

  PartHeaders headers;
  if (disposition) {
    auto parsed = parse_header_value(*disposition);
    if (!parsed) {
      error = "malformed Content-Disposition header";
      return std::nullopt;
    }
    if (const std::string* name = parsed->param("name")) headers.name = *name;
    if (const std::string* filename = parsed->param("filename")) headers.filename = *filename;
    if (const std::string* extended = parsed->param("filename*")) {
      if (auto decoded = decode_extended_value(*extended)) headers.filename = std::move(*decoded);
    }
  }
  if (content_type) {
    // The charset is a convenience; a Content-Type whose parameters do not
    // parse is still passed on as sent.
    if (auto parsed = parse_header_value(*content_type)) {
      if (const std::string* charset = parsed->param("charset")) headers.charset = ascii::lowered(*charset);
    }
    headers.content_type = std::move(*content_type);
  }
  return headers;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto parsed = parse_header_value(content_type);
  if (!parsed || !ascii::iequals(parsed->main, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = parsed->param("boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > max_boundary_length) return std::nullopt;
  if (boundary->back() == ' ') return std::nullopt;
  for (const char c : *boundary) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return std::nullopt;
  }
  return *boundary;
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartHandler& handler, MultipartLimits limits)
    : delimiter_(std::string("\r\n--").append(boundary)), handler_(handler), limits_(limits) {
  // The first boundary may open the body without a CRLF before it: start as
  // if that CRLF had just been matched.
  matched_ = crlf.size();
  if (!boundary_is_usable(boundary)) fail("unusable multipart boundary");
}

std::optional<MultipartError> MultipartParser::fail(std::string description) {
  state_ = State::failed;
  error_.description = std::move(description);
  return error_;
}

void MultipartParser::emit_data(std::string_view bytes) {
  if (state_ == State::body && !bytes.empty()) handler_.on_part_data(bytes);
}

void MultipartParser::delimiter_found() {
  if (state_ == State::body) handler_.on_part_end();
  state_ = State::after_boundary;
  matched_ = 0;
}

std::optional<MultipartError> MultipartParser::feed(std::string_view chunk) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    switch (state_) {
      case State::preamble:
      case State::body:
        pos = scan_for_delimiter(chunk, pos);
        break;
      case State::after_boundary:
      case State::padding:
      case State::close_dash:
      case State::line_feed:
        pos = consume_boundary_tail(chunk, pos);
        break;
      case State::headers:
        pos = collect_headers(chunk, pos);
        break;
      case State::epilogue:
        return std::nullopt;
      case State::failed:
        return error_;
    }
  }
  if (state_ == State::failed) return error_;
  return std::nullopt;
}

std::optional<MultipartError> MultipartParser::finish() {
  switch (state_) {
    case State::epilogue:
      return std::nullopt;
    case State::failed:
      return error_;
    case State::preamble:
      return fail("multipart body has no boundary");
    case State::headers:
      return fail("multipart body ended inside a part's headers");
    case State::body:
      return fail("multipart body ended inside a part");
    default:
      return fail("multipart body ended after a boundary");
  }
}

// Passes on (or, in the preamble, skips) everything up to the next delimiter,
// holding back a tail that may be the start of one.
std::size_t MultipartParser::scan_for_delimiter(std::string_view chunk, std::size_t pos) {
  const std::string_view delimiter = delimiter_;
  if (matched_ > 0) {
    while (matched_ < delimiter.size() && pos < chunk.size() && chunk[pos] == delimiter[matched_]) {
      ++matched_;
      ++pos;
    }
    if (matched_ == delimiter.size()) {
      delimiter_found();
      return pos;
    }
    if (pos == chunk.size()) return pos;
    // Not a delimiter after all: the bytes held back were content. The byte
    // that broke the match may still begin a delimiter, so it is scanned below.
    emit_data(delimiter.substr(0, matched_));
    matched_ = 0;
  }

  const std::string_view rest = chunk.substr(pos);
  const std::size_t found = rest.find(delimiter);
  if (found != std::string_view::npos) {
    emit_data(rest.substr(0, found));
    delimiter_found();
    return pos + found + delimiter.size();
  }
  // Only a CR can start a delimiter, and at most the last delimiter-length
  // minus one bytes can hold an unfinished one.
  const std::size_t tail_start = rest.size() >= delimiter.size() ? rest.size() - (delimiter.size() - 1) : 0;
  std::size_t keep = 0;
  const std::size_t cr = rest.substr(tail_start).rfind('\r');
  if (cr != std::string_view::npos && delimiter.starts_with(rest.substr(tail_start + cr))) {
    keep = rest.size() - (tail_start + cr);
  }
  emit_data(rest.substr(0, rest.size() - keep));
  matched_ = keep;
  return chunk.size();
}

// After a delimiter: "--" closes the form; otherwise optional spaces and tabs
// and a CRLF lead to the next part's headers.
std::size_t MultipartParser::consume_boundary_tail(std::string_view chunk, std::size_t pos) {
  for (; pos < chunk.size(); ++pos) {
    const char c = chunk[pos];
    switch (state_) {
      case State::after_boundary:
      case State::padding:
        if (c == '-' && state_ == State::after_boundary) {
          state_ = State::close_dash;
        } else if (c == ' ' || c == '\t') {
          state_ = State::padding;
        } else if (c == '\r') {
          state_ = State::line_feed;
        } else {
          fail("unexpected bytes after a multipart boundary");
          return chunk.size();
        }
        break;
      case State::close_dash:
        if (c != '-') {
          fail("unexpected bytes after a multipart boundary");
          return chunk.size();
        }
        state_ = State::epilogue;
        handler_.on_form_end();
        return chunk.size();  // the epilogue is ignored
      case State::line_feed:
        if (c != '\n') {
          fail("multipart boundary line does not end in CRLF");
          return chunk.size();
        }
        if (parts_ == limits_.max_parts) {
          fail("multipart body has more than " + std::to_string(limits_.max_parts) + " parts");
          return chunk.size();
        }
        ++parts_;
        state_ = State::headers;
        header_block_.assign(crlf);  // so that an empty header block is one blank line
        header_scanned_ = 0;
        return pos + 1;
      default:
        return pos;
    }
  }
  return pos;
}

// Buffers a part's header block (bounded) until the blank line that ends it.
std::size_t MultipartParser::collect_headers(std::string_view chunk, std::size_t pos) {
  const std::size_t capacity = crlf.size() + limits_.max_header_bytes;
  const std::size_t old_size = header_block_.size();
  const std::size_t take = std::min(capacity - old_size, chunk.size() - pos);
  header_block_.append(chunk.substr(pos, take));

  const std::size_t end = header_block_.find(blank_line, header_scanned_);
  if (end == std::string::npos) {
    // A blank line can only be completed by bytes still to come.
    header_scanned_ = header_block_.size() >= blank_line.size() - 1 ? header_block_.size() - (blank_line.size() - 1) : 0;
    if (header_block_.size() >= capacity) {
      fail("multipart part headers exceed " + std::to_string(limits_.max_header_bytes) + " bytes");
      return chunk.size();
    }
    return pos + take;
  }

  const std::size_t consumed = end + blank_line.size() - old_size;
  std::string error;
  auto headers = parse_part_headers(std::string_view(header_block_).substr(crlf.size(), end), error);
  if (!headers) {
    fail(std::move(error));
    return chunk.size();
  }
  header_block_.clear();
  state_ = State::body;
  matched_ = 0;
  handler_.on_part_begin(*headers);
  return pos + consumed;
}

}  // namespace tarnwick::storage
