#include "api/row_ids.hpp"

#include <chrono>
#include <cstdlib>
#include <array>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "host/decimal.hpp"
#include "host/hex.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarnwick::api {

std::uint64_t parse_worker_id(std::optional<std::string_view> text) {
  if (!text) return default_worker_id;
  const auto value = decimal::parse<std::uint64_t>(*text);
  return value && *value <= 63 ? *value : default_worker_id;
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

std::expected<std::string, std::string> new_uuid(UuidForm form) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return std::unexpected(std::string("random source failed: ") + reason.data());
  }
  // 122 random bits with the version (4) and variant (10xx) bits set.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (form == UuidForm::hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) uuid.push_back('-');
    hex::append_byte(uuid, bytes[i]);
  }
  return uuid;
}

}  // namespace tarnwick::api
