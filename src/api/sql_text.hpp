#pragma once
// Statement texts joined from fixed pieces at compile time, so no text that
// reaches the database is ever assembled at run time.
//
//   inline constexpr std::string_view head = "SELECT ";
//   inline constexpr std::string_view sql = joined_sql<head, app_object_sql, tail>;
//
// An answer object built by the database is declared once as its keys, each
// with its SQL value and its JSON schema: object_sql makes the
// json_build_object text from them (keys in byte order, as they must be
// listed), and the API description its schema (see AnswerObject).

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace tarnwick::api {

namespace detail {

template <const std::string_view&... Pieces>
struct JoinedSql {
  static constexpr std::size_t size = (Pieces.size() + ... + 0);
  // One trailing NUL, so the text is also a C string.
  static constexpr std::array<char, size + 1> storage = [] {
    std::array<char, size + 1> out{};
    std::size_t at = 0;
    ((std::copy(Pieces.begin(), Pieces.end(), out.begin() + at), at += Pieces.size()), ...);
    return out;
  }();
};

// Closed: "json_build_object('k1',v1,...,'kn',vn)"; open: the same up to a
// comma after the last value, for the statement to append more entries and
// the closing parenthesis. Both are the same length.
template <const auto& Keys, bool Open>
struct ObjectSql {
  static constexpr std::string_view head = "json_build_object(";
  static constexpr std::size_t size = [] {
    std::size_t n = head.size() + std::size(Keys);  // a comma between entries, then the closing parenthesis or a comma
    for (const auto& entry : Keys) n += entry.key.size() + 3 + entry.sql.size();  // 'key',value
    return n;
  }();
  static constexpr std::array<char, size + 1> storage = [] {
    std::array<char, size + 1> out{};
    auto at = std::copy(head.begin(), head.end(), out.begin());
    bool first = true;
    for (const auto& entry : Keys) {
      if (!first) *at++ = ',';
      first = false;
      *at++ = '\'';
      at = std::copy(entry.key.begin(), entry.key.end(), at);
      *at++ = '\'';
      *at++ = ',';
      at = std::copy(entry.sql.begin(), entry.sql.end(), at);
    }
    *at = Open ? ',' : ')';
    return out;
  }();
};

}  // namespace detail

// One key of an answer object: its name, the SQL of its value and its JSON
// schema (JSON text).
struct ObjectKey {
  std::string_view key;
  std::string_view sql;
  std::string_view schema;
};

// An answer object as the API description names it (components/schemas);
// every key is required, no other key appears.
struct AnswerObject {
  std::string_view name;
  std::string_view description;
  std::span<const ObjectKey> keys;
  // A key the statement appends after `keys` (its SQL is the statement's, so
  // `sql` stays empty); the description lists it in byte order.
  ObjectKey appended = {};
};

template <const auto& Keys>
constexpr bool keys_ascend() {
  for (std::size_t i = 1; i < std::size(Keys); ++i)
    if (!(Keys[i - 1].key < Keys[i].key)) return false;
  return true;
}

// "json_build_object('k1',v1,'k2',v2,…)" from the keys, which must ascend in
// byte order.
template <const auto& Keys>
  requires(keys_ascend<Keys>())
inline constexpr std::string_view object_sql{detail::ObjectSql<Keys, false>::storage.data(),
                                             detail::ObjectSql<Keys, false>::size};

// "json_build_object('k1',v1,...,'kn',vn," open at the end, for an object
// whose last entry the statement appends (see AnswerObject::appended).
template <const auto& Keys>
  requires(keys_ascend<Keys>())
inline constexpr std::string_view object_open_sql{detail::ObjectSql<Keys, true>::storage.data(),
                                                  detail::ObjectSql<Keys, true>::size};

// The pieces in order, as one constant text.
template <const std::string_view&... Pieces>
inline constexpr std::string_view joined_sql{detail::JoinedSql<Pieces...>::storage.data(),
                                             detail::JoinedSql<Pieces...>::size};

}  // namespace tarnwick::api
