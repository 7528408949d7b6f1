#pragma once
// How many requests that may have changed the catalogue this process has
// answered. A cached listing total remembers the count it was taken at and is
// not used once the count has moved, so this service's own writes show in
// the next answer; only other writers' changes wait for the cache's age limit.
//
// Every write to the catalogue needs a signed-in caller and a method other
// than GET and HEAD, so only such requests count, and only when they may have
// written: answered with code 0, or with the outcome in doubt — a 500 (a
// database failure may come after the commit was sent), a client that left,
// a handler that threw. Any other code is a refusal that changed nothing (a
// 401, a bad input, a missing row), and a sign-in, sign-out or any anonymous
// request never counts, so callers cannot empty the cache for everyone.
//
// Other processes of this service cache totals too: every counted write is
// also told to the observer, which passes the news on to them. A request
// that ends normally waits (briefly) until they have been told, so its
// client cannot ask another process before the news is on its way there.

#include <atomic>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::api {

inline std::atomic<std::uint64_t> catalogue_write_count{0};

inline std::uint64_t catalogue_writes() { return catalogue_write_count.load(std::memory_order_acquire); }
// Set once at start-up, before the first request; called on the request's
// thread, so it must be quick.
inline std::function<void()> catalogue_write_observer;
// The same, awaited by a request that ends normally; unset: the observer.
inline std::function<boost::asio::awaitable<void>()> catalogue_write_announcer;

inline void note_catalogue_write() {
  catalogue_write_count.fetch_add(1, std::memory_order_acq_rel);
  if (catalogue_write_observer) catalogue_write_observer();
}

// Counts a request that may write when it ends, however it ends, unless its
// answer shows it changed nothing. Lives across the handler, whose writes
// are committed (or never will be) by the time it ends.
class CatalogueWriteCount {
 public:
  explicit CatalogueWriteCount(bool may_write) : armed_(may_write) {}
  ~CatalogueWriteCount() {
    if (armed_) note_catalogue_write();
  }
  // The normal end, after answered(): counts the write now and waits until
  // other processes were told.
  boost::asio::awaitable<void> settle() {
    if (!armed_) co_return;
    armed_ = false;
    if (!catalogue_write_announcer) {
      note_catalogue_write();
      co_return;
    }
    catalogue_write_count.fetch_add(1, std::memory_order_acq_rel);
    co_await catalogue_write_announcer();
  }
  CatalogueWriteCount(const CatalogueWriteCount&) = delete;
  CatalogueWriteCount& operator=(const CatalogueWriteCount&) = delete;

  // The envelope code of the answer.
  void answered(std::int32_t code) {
    if (code != 0 && code != 500) armed_ = false;
  }

 private:
  bool armed_;
};

}  // namespace tarnwick::api
