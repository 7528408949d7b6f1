#pragma once
// The rows of one statement, read with typed accessors that report a NULL or an
// undecodable value as an error instead of crashing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/pg/types.hpp"

struct pg_result;

namespace tarnwick::pg {

class Result {
 public:
  Result() = default;
  explicit Result(pg_result* res);  // takes ownership

  int rows() const;
  int columns() const;
  // The number of the column with exactly this name, or -1 when there is none
  // (for statements such as "SELECT *" whose column order is the table's).
  int column_number(std::string_view name) const;
  // Rows changed by INSERT/UPDATE/DELETE (PQcmdTuples), 0 for other statements.
  std::uint64_t affected() const;
  // The command tag ("SELECT 1", "COMMIT", "ROLLBACK" …), empty without a result.
  std::string_view command_tag() const;

  bool is_null(int row, int col) const;
  // The column's text exactly as PostgreSQL sent it (empty for NULL).
  std::string_view text(int row, int col) const;

  // Typed reads. A NULL or a value that does not decode is an error whose
  // message names the column.
  std::expected<std::int16_t, std::string> int16(int row, int col) const;
  std::expected<std::int32_t, std::string> int32(int row, int col) const;
  std::expected<std::int64_t, std::string> int64(int row, int col) const;
  std::expected<bool, std::string> boolean(int row, int col) const;
  std::expected<std::string, std::string> string(int row, int col) const;
  std::expected<Timestamp, std::string> timestamp(int row, int col) const;
  // Optional reads: NULL gives nullopt, an undecodable value is still an error.
  std::expected<std::optional<std::string>, std::string> optional_string(int row, int col) const;

 private:
  // The cell's text, or an error naming the column when the cell is missing
  // or NULL.
  std::expected<std::string_view, std::string> required(int row, int col) const;
  std::string column_label(int col) const;

  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::shared_ptr<pg_result> res_;
};

}  // namespace tarnwick::pg
