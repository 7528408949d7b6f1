/*
 * Wraps a libpq result in shared ownership and reads its cells as typed values. The numeric,
 * boolean and timestamp reads take the cell's text through required(), which turns away missing
 * and NULL cells, and then through a text decoder whose refusal becomes a message built from the
 * column label. Views returned by text(), required() and command_tag() point into the libpq
 * result, so they last only while some copy of the Result still holds it.
 */
#include "host/pg/result.hpp"

#include <charconv>
#include <libpq-fe.h>

#include "host/pg/timestamp_text.hpp"

namespace tarnwick::pg {
namespace {

// The whole text must be one number within Int's range: a leftover character, as in "12x", or an
// overflow gives nullopt. from_chars accepts neither leading spaces nor a "+".
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

void Result::Clear::operator()(pg_result* r) const { PQclear(r); }

// Copies of a Result share one pg_result; the last copy to go runs Clear.
Result::Result(pg_result* res) : res_(res, Clear{}) {}

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }

int Result::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::uint64_t Result::affected() const {
  if (!res_) return 0;
  // PQcmdTuples yields an empty string for statements that count no rows; that fails to parse and
  // so becomes 0.
  return parse_integer<std::uint64_t>(PQcmdTuples(res_.get())).value_or(0);
}

std::string_view Result::command_tag() const {
  if (!res_) return {};
  const char* tag = PQcmdStatus(res_.get());
  return tag ? std::string_view(tag) : std::string_view();
}

bool Result::is_null(int row, int col) const {
  // A cell outside the result counts as NULL, as PQgetisnull has it.
  return !res_ || PQgetisnull(res_.get(), row, col) != 0;
}

std::string_view Result::text(int row, int col) const {
  // Without a result rows() is 0, so this check also keeps a null res_ from reaching the calls
  // below.
  if (row < 0 || col < 0 || row >= rows() || col >= columns()) return {};
  const char* value = PQgetvalue(res_.get(), row, col);
  if (value == nullptr) return {};
  return std::string_view(value, static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
}

std::string Result::column_label(int col) const {
  const char* name = res_ ? PQfname(res_.get(), col) : nullptr;
  // libpq has no name for a column out of range, so the label falls back to the number, as in:
  // column 9.
  if (name == nullptr) return "column " + std::to_string(col);
  return std::string("column \"") + name + "\"";
}

// Error texts name the column but never quote the value: it may be a secret,
// and these texts end up in log lines.
std::expected<std::string_view, std::string> Result::required(int row, int col) const {
  if (row < 0 || col < 0 || row >= rows() || col >= columns())
    return std::unexpected(column_label(col) + ", row " + std::to_string(row) + ": no such cell");
  // Must follow the range check: is_null() is also true for a missing cell, which would then be
  // reported as NULL.
  if (is_null(row, col)) return std::unexpected(column_label(col) + ": NULL where a value is required");
  return text(row, col);
}

namespace {
template <class Value, class Decode>
std::expected<Value, std::string> decode(std::expected<std::string_view, std::string> cell, Decode decode_text,
                                         const std::string& label, std::string_view type) {
  if (!cell) return std::unexpected(std::move(cell.error()));
  // Tests whether the decoder returned a value, not the value itself, so a decoded 0 or false is a
  // success.
  if (std::optional<Value> value = decode_text(*cell)) return *value;
  return std::unexpected(label + ": value is not a valid " + std::string(type));
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "t") return true;
  if (text == "f") return false;
  return std::nullopt;
}
}  // namespace

std::expected<std::int16_t, std::string> Result::int16(int row, int col) const {
  // The width is enforced by the parse: "40000" does not fit 16 bits and ends as "value is not a
  // valid int2".
  return decode<std::int16_t>(required(row, col), parse_integer<std::int16_t>, column_label(col), "int2");
}

std::expected<std::int32_t, std::string> Result::int32(int row, int col) const {
  return decode<std::int32_t>(required(row, col), parse_integer<std::int32_t>, column_label(col), "int4");
}

std::expected<std::int64_t, std::string> Result::int64(int row, int col) const {
  return decode<std::int64_t>(required(row, col), parse_integer<std::int64_t>, column_label(col), "int8");
}

std::expected<bool, std::string> Result::boolean(int row, int col) const {
  return decode<bool>(required(row, col), parse_bool, column_label(col), "bool");
}

std::expected<Timestamp, std::string> Result::timestamp(int row, int col) const {
  return decode<Timestamp>(required(row, col), parse_timestamp, column_label(col), "timestamp");
}

std::expected<std::string, std::string> Result::string(int row, int col) const {
  auto cell = required(row, col);
  if (!cell) return std::unexpected(std::move(cell.error()));
  return std::string(*cell);
}

std::expected<std::optional<std::string>, std::string> Result::optional_string(int row, int col) const {
  // The range is checked first so that a missing cell falls through to required() and is an error,
  // not nullopt.
  if (row >= 0 && col >= 0 && row < rows() && col < columns() && is_null(row, col))
    return std::optional<std::string>{};
  auto cell = required(row, col);
  if (!cell) return std::unexpected(std::move(cell.error()));
  return std::optional<std::string>{std::string(*cell)};
}

}  // namespace tarnwick::pg
