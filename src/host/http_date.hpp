#pragma once
// HTTP dates as used by Last-Modified and the conditional request headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// Seconds since the Unix epoch in the preferred form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::int64_t unix_seconds);

// Reads the three forms a recipient must accept: the preferred form above, the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994".
// Anything else gives nothing, so the caller ignores the header as if absent.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tarnwick::http
