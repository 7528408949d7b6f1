#pragma once
// The service manager's watchdog: when WATCHDOG_USEC is set (and
// WATCHDOG_PID, if present, is this process), "WATCHDOG=1" is sent every half
// of that time, but only while every request thread is alive. Each round
// posts a no-op to every request thread's io_context; the next ping goes out
// only if all of them have run it by then. A thread stuck in a handler (a
// blocking call, a loop) stops the pings, and the manager restarts the
// process. The rounds run on a thread of their own, so a stuck request
// thread cannot hold them up.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "host/io_threads.hpp"
#include "host/systemd_notify.hpp"

namespace tarnwick {

// WATCHDOG_USEC as a duration; nullopt when unset, not a positive number, or
// meant for another process (WATCHDOG_PID).
std::optional<std::chrono::microseconds> watchdog_timeout_from_environment();

class Watchdog {
 public:
  // Starts the rounds when `timeout` is set and `notifier` enabled;
  // otherwise does nothing. Both arguments must outlive the watchdog.
  Watchdog(http::IoThreads& threads, const SystemdNotifier& notifier, std::optional<std::chrono::microseconds> timeout);
  ~Watchdog();  // stops the rounds and waits for their thread
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void rounds(std::chrono::microseconds interval);

  http::IoThreads& threads_;
  const SystemdNotifier& notifier_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick
