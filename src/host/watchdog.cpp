/*
 * Sends a watchdog ping after each round in which every io_context ran its probe in time. The
 * rounds thread holds the mutex except while it waits, and the destructor uses that wait to set
 * the stop flag, then wakes and joins the thread.
 */
#include "host/watchdog.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "host/decimal.hpp"

namespace tarnwick {

std::optional<std::chrono::microseconds> watchdog_timeout_from_environment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    const auto parsed = decimal::parse<long long>(pid);
    if (!parsed || *parsed != static_cast<long long>(::getpid())) return std::nullopt;
  }
  const auto parsed = decimal::parse<std::uint64_t>(usec);
  if (!parsed || *parsed == 0) return std::nullopt;
  return std::chrono::microseconds(*parsed);
}

Watchdog::Watchdog(http::IoThreads& threads, const SystemdNotifier& notifier,
                   std::optional<std::chrono::microseconds> timeout)
    : threads_(threads), notifier_(notifier) {
  if (!timeout || !notifier.enabled()) return;
  // With WATCHDOG_USEC=30000000 a round lasts 15 seconds, and the first ping goes out only when
  // the first round ends.
  thread_ = std::thread([this, interval = *timeout / 2] { rounds(interval); });
}

Watchdog::~Watchdog() {
  {
    // Under the mutex the flag cannot change between the predicate's check and the wait, so the
    // wake-up is not missed and the join need not sit out an interval.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::rounds(std::chrono::microseconds interval) {
  const std::size_t threads = threads_.size();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Shared with the probes: one that runs after this round has ended (or
    // after the watchdog is gone) only counts into a counter nobody reads.
    auto answered = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < threads; ++i)
      boost::asio::post(threads_.context(i), [answered] { answered->fetch_add(1, std::memory_order_relaxed); });
    if (wake_.wait_for(lock, interval, [this] { return stopping_; })) break;
    if (answered->load(std::memory_order_relaxed) == threads) notifier_.watchdog();
  }
}

}  // namespace tarnwick
