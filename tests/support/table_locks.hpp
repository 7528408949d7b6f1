#pragma once
// Holding a table locked from a session of the test's own, and watching the
// service's statements queue behind the lock: how a test keeps a request
// waiting inside the database for as long as it needs.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/api_fixture.hpp"

namespace tarnwick::testing {

// Statements waiting for a lock in the database `sql` is connected to.
inline long lock_waiters(Sql& sql) {
  return std::stol(sql.value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                             "wait_event_type = 'Lock'")
                       .value_or("0"));
}

// Polls for up to 10 s until `done(lock_waiters(sql))`.
template <class Done>
void wait_for_lock_waiters(Sql& sql, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(lock_waiters(sql)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A session of its own on `url` that holds zem_app locked until COMMIT (or
// until it goes), so that statements reading apps wait.
inline std::unique_ptr<Sql> lock_app_table(const std::string& url) {
  auto locker = std::make_unique<Sql>(url);
  locker->exec("BEGIN");
  locker->exec("LOCK TABLE zem_app IN ACCESS EXCLUSIVE MODE");
  return locker;
}

}  // namespace tarnwick::testing
