#include "auth/id_generator.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick::auth {

std::uint64_t parse_worker_id(std::optional<std::string_view> text) {
  if (!text) return default_worker_id;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return default_worker_id;

  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return default_worker_id;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Values beyond 64 bits do not parse at all.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return default_worker_id;
    value = value * 10 + digit;
  }
  return value <= 63 ? value : default_worker_id;
}

std::optional<std::uint64_t> wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

namespace {

struct WallClock {
  std::optional<std::uint64_t> operator()() const { return wall_clock_ms(); }
};

// Read from the environment (which the .env file may have filled) only when
// the first identifier is issued; later changes are not seen.
std::uint64_t worker_from_environment() {
  const char* value = std::getenv("ID_WORKER_ID");
  return parse_worker_id(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Constant-initialised, so it is ready before any other static initialiser runs.
constinit IdGenerator<WallClock> process_generator{WallClock{}, &worker_from_environment};

}  // namespace

std::int64_t new_id() { return process_generator.next(); }

}  // namespace tarnwick::auth
