#pragma once
// The sign-in counters on the ops listener's /metrics.

#include "host/metrics.hpp"

namespace tarnwick::auth {

inline metrics::Counter login_failures;  // wrong credentials
inline metrics::Counter login_blocks;    // refused: the client is blocked

// Adds them to the exposition; at start-up.
void register_sign_in_metrics();

}  // namespace tarnwick::auth
