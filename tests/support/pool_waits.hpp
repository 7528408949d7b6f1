#pragma once
// Waiting for a pool to reach the server again after a restart, a stop or a
// freeze.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "host/pg/pool.hpp"
#include "support/run_async.hpp"

namespace tarnwick::testing {

// Asks "SELECT 1" every 50 ms until the pool answers, at most `attempts`
// times; whether it did.
inline boost::asio::awaitable<bool> until_answers(pg::Pool& pool, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (co_await pool.query("SELECT 1")) co_return true;
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  co_return false;
}

}  // namespace tarnwick::testing
