/*
 * Supplies each request's id, keeping an offered one that passes the check and otherwise composing
 * one from a per-process random prefix and a shared counter.
 */
#include "host/request_id.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>

namespace tarnwick::http {
namespace {

void append_hex(std::string& out, std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  // Starts at the top four bits and keeps leading zeros, so the output is always 16 digits: 255
  // ends in "ff" after fourteen zeros.
  for (int shift = 60; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

std::uint64_t process_prefix() {
  // A local static is initialised once even when threads race here.
  static const std::uint64_t prefix = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return prefix;
}

// Appends a fresh id to `out`.
void append_fresh_request_id(std::string& out) {
  static std::atomic<std::uint64_t> counter{0};
  append_hex(out, process_prefix());
  // Relaxed order is enough: ids need distinct counter values, and no other data depends on them.
  append_hex(out, counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

bool is_usable_request_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string fresh_request_id() {
  std::string id;
  id.reserve(32);
  append_fresh_request_id(id);
  return id;
}

void assign_request_id(std::string& id, std::string_view offered) {
  if (is_usable_request_id(offered)) {
    id.assign(offered);
    return;
  }
  id.clear();
  append_fresh_request_id(id);
}

}  // namespace tarnwick::http
