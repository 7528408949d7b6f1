#pragma once
// Row identifiers made by the service itself, and random UUIDs. An
// identifier is a time-ordered signed 64-bit number laid out as
//   bits 12..63  milliseconds since the service epoch (0 before it)
//   bits  6..11  worker number 0..63, so up to 64 processes can share a database
//   bits  0..5   sequence 5..63 within the millisecond
// Issuing never fails and never suspends; it holds a plain mutex for a few
// instructions and, when a millisecond's 59 numbers are used up, spins until
// the wall clock passes that millisecond.

#include <cstdint>
#include <expected>
#include <string>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick::api {

// 2020-02-19 18:20:02 UTC in milliseconds since the Unix epoch.
inline constexpr std::uint64_t id_epoch_ms = 1582136402000;
inline constexpr std::uint16_t first_id_sequence = 5;
inline constexpr std::uint16_t last_id_sequence = 63;
// Used when ID_WORKER_ID is missing or unusable.
inline constexpr std::uint64_t default_worker_id = 1;

// The value of ID_WORKER_ID (nullopt when the variable is unset) turned into a
// worker number: an optional single "+" then one or more ASCII digits, value at
// most 63; anything else gives default_worker_id.
std::uint64_t parse_worker_id(std::optional<std::string_view> text);

// The three fields put together; elapsed time below the service epoch is 0.
constexpr std::int64_t compose_id(std::uint64_t timestamp_ms, std::uint64_t worker, std::uint16_t sequence) {
  const std::uint64_t elapsed = timestamp_ms > id_epoch_ms ? timestamp_ms - id_epoch_ms : 0;
  return static_cast<std::int64_t>((worker << 6) | (elapsed << 12) | sequence);
}

// The wall clock in whole milliseconds since the Unix epoch (truncated);
// nullopt when it reads earlier than the Unix epoch.
std::optional<std::uint64_t> wall_clock_ms();

// A processor hint that this thread is busy-waiting.
void spin_pause();

// The generator, separated from the process-wide instance so tests can drive
// it with a scripted clock. `Clock` is callable as
// `std::optional<std::uint64_t>()` with the meaning of wall_clock_ms.
// `worker_source` is asked once, under the lock, on the first issue; it must
// yield a number from 0 to 63.
template <class Clock>
class IdGenerator {
 public:
  using WorkerSource = std::uint64_t (*)();

  constexpr IdGenerator(Clock clock, WorkerSource worker_source)
      : clock_(std::move(clock)), worker_source_(worker_source) {}

  IdGenerator(const IdGenerator&) = delete;
  IdGenerator& operator=(const IdGenerator&) = delete;

  std::int64_t next() {
    for (;;) {
      // The clock is read before locking so the critical section stays short.
      const std::optional<std::uint64_t> reading = clock_();
      std::uint64_t timestamp = 0;
      std::uint16_t sequence = 0;
      std::uint64_t worker = 0;
      {
        std::unique_lock lock(mutex_);
        if (reading && *reading > last_ms_) {
          last_ms_ = *reading;
          sequence_ = first_id_sequence;
        } else if (sequence_ < last_id_sequence) {
          // Same millisecond, clock set back, or no reading: keep the stored
          // millisecond so identifiers stay increasing.
          ++sequence_;
        } else {
          const std::uint64_t used_up = last_ms_;
          lock.unlock();
          wait_until_after(used_up);
          continue;
        }
        timestamp = last_ms_;
        sequence = sequence_;
        if (!worker_) worker_ = worker_source_();
        worker = *worker_;
      }
      return compose_id(timestamp, worker, sequence);
    }
  }

 private:
  // Spin rather than sleep: the wait normally ends within the millisecond.
  void wait_until_after(std::uint64_t used_up_ms) {
    for (;;) {
      const std::optional<std::uint64_t> reading = clock_();
      if (reading && *reading > used_up_ms) return;
      spin_pause();
    }
  }

  Clock clock_;
  WorkerSource worker_source_;
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint16_t sequence_ = first_id_sequence;
  std::optional<std::uint64_t> worker_;  // fixed on the first issue
};

// A new identifier from the process-wide generator: real wall clock, worker
// number from ID_WORKER_ID read on first use. Safe from any thread.
std::int64_t new_id();

enum class UuidForm {
  hyphenated,  // canonical lowercase form, 36 characters
  hex_only,    // the 32 lowercase hexadecimal digits alone
};

// A random version-4 UUID from the cryptographic random source. The error is
// a description of the failed random source.
std::expected<std::string, std::string> new_uuid(UuidForm form = UuidForm::hyphenated);

}  // namespace tarnwick::api
