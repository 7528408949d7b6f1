#pragma once
// Statement texts joined from fixed pieces at compile time, so no text that
// reaches the database is ever assembled at run time.
//
//   inline constexpr std::string_view head = "SELECT ";
//   inline constexpr std::string_view sql = joined_sql<head, app_object_sql, tail>;

#include <algorithm>
#include <array>
#include <cstddef>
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

}  // namespace detail

// The pieces in order, as one constant text.
template <const std::string_view&... Pieces>
inline constexpr std::string_view joined_sql{detail::JoinedSql<Pieces...>::storage.data(),
                                             detail::JoinedSql<Pieces...>::size};

}  // namespace tarnwick::api
