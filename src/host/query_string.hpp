#pragma once
// Query records: typed reading of form-urlencoded query strings.
//
// Rules every query record follows:
//   - "+" reads as a space and %XX escapes are decoded; a "%" not followed by
//     two hex digits stays as it is;
//   - an absent key leaves its field empty; keys the record does not read are
//     ignored, even when repeated;
//   - a key the record reads may occur once only ("duplicate field `pageNo`");
//   - an integer is an optional "+" or "-" and one or more ASCII digits within
//     the field's width; anything else, the empty value included, is an error;
//   - a text value present but empty holds the empty text; decoded bytes must
//     be UTF-8.
// A failure is answered with 400 "Failed to deserialize query string: …" in
// plain text before the handler's own steps.
//
// A record reader per endpoint then reads like the record's table:
//
//   std::expected<PageQuery, http::Response> PageQuery::read(const http::ReadRequest& read) {
//     http::QueryFields fields(read.request.target());
//     return fields.finish(PageQuery{.page_no = fields.int64("pageNo"), .name = fields.text("name")},
//                          read.request.version());
//   }

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_types.hpp"

namespace tarnwick::http {

// One form-urlencoded component (percent::form_decode), required to be UTF-8.
std::expected<std::string, std::string> form_decode_utf8(std::string_view component);

class QueryReader {
 public:
  // From a request target: everything after the first "?" (none: no keys).
  static QueryReader parse(std::string_view target);
  // From the query text alone.
  static QueryReader from_query(std::string_view query);

  // Absent → nullopt; the error names the key ("pageNo: invalid digit found in string").
  std::expected<std::optional<std::int32_t>, std::string> int32(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> int64(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> text(std::string_view key) const;

 private:
  struct Pair {
    std::string key;  // decoded
    std::size_t value_begin;
    std::size_t value_size;
  };

  // The decoded value of a key the record reads: absent, or present once.
  std::expected<std::optional<std::string>, std::string> single_value(std::string_view key) const;
  template <typename Integer>
  std::expected<std::optional<Integer>, std::string> integer(std::string_view key) const;

  std::string query_;
  std::vector<Pair> pairs_;
};

// 400, "Failed to deserialize query string: " + description, plain text.
Response query_rejection(std::string_view description, unsigned version = 11);

// Reads a record field by field and keeps the first failure; after a failure
// the remaining reads return empty values.
class QueryFields {
 public:
  explicit QueryFields(std::string_view target) : reader_(QueryReader::parse(target)) {}
  explicit QueryFields(QueryReader reader) : reader_(std::move(reader)) {}

  std::optional<std::int32_t> int32(std::string_view key) { return keep(reader_.int32(key)); }
  std::optional<std::int64_t> int64(std::string_view key) { return keep(reader_.int64(key)); }
  std::optional<std::string> text(std::string_view key) { return keep(reader_.text(key)); }
  // A key the record cannot do without: absent is a failure ("missing field `id`").
  std::int64_t required_int64(std::string_view key) { return required(int64(key), key); }

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }

  // The record, or the 400 answer for the first failure.
  template <typename Record>
  std::expected<Record, Response> finish(Record record, unsigned version = 11) const {
    if (error_) return std::unexpected(query_rejection(*error_, version));
    return record;
  }

 private:
  template <typename T>
  std::optional<T> keep(std::expected<std::optional<T>, std::string> result) {
    if (error_) return std::nullopt;
    if (!result) {
      error_ = std::move(result.error());
      return std::nullopt;
    }
    return std::move(*result);
  }

  template <typename T>
  T required(std::optional<T> value, std::string_view key) {
    if (value) return *value;
    if (!error_) error_ = "missing field `" + std::string(key) + "`";
    return T{};
  }

  QueryReader reader_;
  std::optional<std::string> error_;
};

}  // namespace tarnwick::http
