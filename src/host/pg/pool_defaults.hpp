#pragma once
// The pool's size when nothing says otherwise; also the default of the
// DB_MAX_CONNECTIONS setting, so the two cannot drift apart.

#include <cstdint>

namespace tarnwick::pg {

inline constexpr std::uint32_t default_max_connections = 10;

}  // namespace tarnwick::pg
