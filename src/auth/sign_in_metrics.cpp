/*
 * Registers the two sign-in counters under the names and help texts that the metrics page shows.
 */
#include "auth/sign_in_metrics.hpp"

namespace tarnwick::auth {

void register_sign_in_metrics() {
  metrics::register_counter("tarnwick_login_failures_total", "Failed administrator sign-ins.", login_failures);
  metrics::register_counter("tarnwick_login_blocked_total", "Sign-ins refused because the client is blocked.",
                            login_blocks);
}

}  // namespace tarnwick::auth
