#pragma once
// A stuck request thread on demand, for the watchdog's tests. Only in builds
// with TARNWICK_TEST_HOOKS (Debug builds; see CMakeLists.txt): there
//
//   TARNWICK_TEST_WEDGE_THREAD=DELAY_MS,DURATION_MS
//
// blocks the last request thread for DURATION_MS, DELAY_MS after the call,
// as a handler stuck in a blocking call would. In every other build, and
// without the variable, install_test_wedge does nothing.

#include "host/io_threads.hpp"

namespace tarnwick {

void install_test_wedge(http::IoThreads& threads);

}  // namespace tarnwick
