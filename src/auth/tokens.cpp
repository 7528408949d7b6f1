#include "auth/tokens.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tarnwick::auth {
namespace {

using UuidBytes = std::array<unsigned char, 16>;

// 122 random bits with the version (4) and variant (10xx) bits set.
std::expected<UuidBytes, std::string> random_v4_uuid() {
  UuidBytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return std::unexpected(std::string("random source failed: ") + reason.data());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// Zero-padded decimal of a fixed width.
void append_digits(std::string& out, std::int64_t value, int width) {
  char buffer[20];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

}  // namespace

std::expected<std::string, std::string> new_token() {
  const auto bytes = random_v4_uuid();
  if (!bytes) return std::unexpected(bytes.error());
  std::string token;
  token.reserve(32);
  for (const unsigned char byte : *bytes) append_hex(token, byte);
  return token;
}

std::expected<std::string, std::string> new_uuid() {
  const auto bytes = random_v4_uuid();
  if (!bytes) return std::unexpected(bytes.error());
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
    append_hex(uuid, (*bytes)[i]);
  }
  return uuid;
}

pg::Timestamp utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string format_expires_time(pg::Timestamp time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  const std::int64_t fraction_ns = duration_cast<nanoseconds>(time - floor<seconds>(time)).count();

  std::string out;
  out.reserve(26);
  append_digits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  // The shortest of 3, 6 or 9 digits that shows the fraction exactly.
  if (fraction_ns != 0) {
    out.push_back('.');
    if (fraction_ns % 1'000'000 == 0) {
      append_digits(out, fraction_ns / 1'000'000, 3);
    } else if (fraction_ns % 1'000 == 0) {
      append_digits(out, fraction_ns / 1'000, 6);
    } else {
      append_digits(out, fraction_ns, 9);
    }
  }
  return out;
}

}  // namespace tarnwick::auth
