/*
 * Joins one JSON column of a query result into a single array text, passing each document through
 * the key-sorting appender and returning the first error it reports.
 */
#include "host/pg/json_rows.hpp"

#include "host/json/sorted.hpp"

namespace tarnwick::pg {

std::expected<std::string, std::string> json_array_of_rows(const Result& result, int column) {
  std::string out;
  out.reserve(static_cast<std::size_t>(result.rows()) * 256 + 2);
  out += '[';
  for (int row = 0; row < result.rows(); ++row) {
    if (row) out += ',';
    // SQL NULL becomes a JSON null, so elements still match rows one to one.
    if (result.is_null(row, column)) {
      out += "null";
      continue;
    }
    if (auto appended = json::append_sorted_json(out, result.text(row, column)); !appended)
      return std::unexpected(std::move(appended.error()));
  }
  out += ']';
  return out;
}

}  // namespace tarnwick::pg
