#pragma once
// Opaque session tokens and the UTC wall clock of token rows.

#include <expected>
#include <string>

#include "host/pg/types.hpp"

namespace tarnwick::auth {

// 32 lowercase hexadecimal characters: a random version-4 UUID without
// hyphens. The error is a description of the failed random source.
std::expected<std::string, std::string> new_token();

// The service's UTC wall clock at microsecond precision, as token rows store it.
pg::Timestamp utc_now();

// "YYYY-MM-DDTHH:MM:SS", followed only when the fraction of a second is not
// zero by "." and 3 digits (whole milliseconds) or else 6 digits.
std::string format_expires_time(pg::Timestamp time);

}  // namespace tarnwick::auth
