#pragma once
// The text form in which timestamps without zone travel to and from
// PostgreSQL: "YYYY-MM-DD HH:MM:SS.ffffff" in UTC. PostgreSQL's ISO output
// omits the fraction when it is zero and drops trailing zeros, so reading
// accepts one to six fraction digits or none.

#include <optional>
#include <string>
#include <string_view>

#include "host/pg/types.hpp"

namespace tarnwick::pg {

// Always six fraction digits. Years outside 1..9999 are written the way
// PostgreSQL reads them (more digits, or a trailing " BC").
std::string format_timestamp(Timestamp value);

// Years 1..9999 only; anything else (a zone suffix, "infinity", "BC", a day
// that does not exist, a seventh fraction digit) is nullopt.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace tarnwick::pg
