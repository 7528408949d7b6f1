#pragma once
// What the connection checks in a request head before anything else runs.
//
// Requests whose body length could be read two ways are refused before any
// body byte is read, so that no proxy in front of us and we disagree on where
// the next request starts. The request line and Host are held to HTTP/1.1's
// rules; the few forms the parser would refuse although they are valid
// (a higher minor version, an absolute-form target) are brought into the
// form it reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/http_types.hpp"

namespace tarnwick::http {

// Transfer-Encoding together with Content-Length, a Transfer-Encoding other
// than exactly "chunked" (in any letter case), or several Content-Length
// values that differ.
bool has_ambiguous_framing(const bhttp::request_header<>& header);

// Checks the raw request line (without its CRLF) before the parser reads it,
// rewriting it in place where needed: "HTTP/1.x" with a minor version above
// 1 becomes "HTTP/1.1" (the highest this server speaks). False when the
// target holds bytes outside visible ASCII. A line that is not
// "method SP target SP version" is left to the parser to refuse.
bool check_request_line(std::span<char> line);

// Whether the bytes of a request line received so far (without its line
// feed; a carriage return may end them) can still become one:
// method (token characters) SP target (visible ASCII) SP "HTTP/" digit "."
// digit. False as soon as a byte rules it out, so that what is no request
// at all is refused when it is seen, not when a line end happens to come.
bool may_be_request_line(std::string_view received);

// A chunk-header callback for a request parser: refuses a chunked body with
// `bhttp::error::body_limit` as soon as its chunk sizes add up to more than
// `limit` bytes, at the header of the chunk that passes it, before any of
// that chunk's bytes arrive.
class DeclaredChunkLimit {
 public:
  explicit DeclaredChunkLimit(std::uint64_t limit) : left_(limit) {}
  void operator()(std::uint64_t size, std::string_view extensions, boost::system::error_code& ec);

 private:
  std::uint64_t left_;
};

// One Host field with a valid value (empty, or host [":" port], without user
// info); HTTP/1.0 requests may leave it out.
bool has_valid_host(const bhttp::request_header<>& header);

// The origin-form target to serve, or nullopt for a target that this method
// cannot take (400): "*" only with OPTIONS, an authority only with CONNECT.
// An absolute-form target ("http://host:port/path?query") is served as its
// path and query.
std::optional<std::string> origin_form_target(bhttp::verb method, std::string_view target);

// Joins the lines of a field repeated in the head into one, so that a
// "close" on a second Connection line counts.
void combine_field_lines(bhttp::request_header<>& header, bhttp::field field);

}  // namespace tarnwick::http
