#pragma once
// Comparing a submitted secret with the configured one without letting the
// time taken reveal where (or whether at some length) they first differ.

#include <string_view>

namespace tarnwick::auth {

// True when `a` and `b` are byte for byte equal. Both sides are hashed with
// SHA-256 first and the digests compared in constant time, so neither the
// position of the first difference nor either length shows in the timing.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tarnwick::auth
