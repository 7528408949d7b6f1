#pragma once
// What the connection checks in a request head before anything else runs.
//
// Requests whose body length could be read two ways are refused before any
// body byte is read, so that no proxy in front of us and we disagree on where
// the next request starts. The request line and Host are held to HTTP/1.1's
// rules; the few forms the parser would refuse although they are valid
// (a higher minor version, an absolute-form target) are brought into the
// form it reads.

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
