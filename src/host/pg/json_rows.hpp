#pragma once
// Answers built by the database: JSON documents read from result columns and
// rewritten with every object's keys in ascending byte order (jsonb orders
// them by length first), numbers and strings keeping their exact text.

#include <expected>
#include <string>

#include "host/pg/result.hpp"

namespace tarnwick::pg {

// "[doc,doc,…]" from that column of every row, in row order.
std::expected<std::string, std::string> json_array_of_rows(const Result& result, int column = 0);

}  // namespace tarnwick::pg
