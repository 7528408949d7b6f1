/*
 * Parses "address/length" text into an IpNetwork and tests addresses against it by comparing
 * leading bits. The parser limits the length to the address family's width, which contains()
 * relies on when it indexes the address bytes.
 */
#include "host/ip_network.hpp"

#include "host/ip_address_text.hpp"

namespace tarnwick {
namespace {

// `bits` must not exceed 8 * N.
template <std::size_t N>
bool same_leading_bits(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  std::size_t whole_bytes = bits / 8;
  for (std::size_t i = 0; i < whole_bytes; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = bits % 8;
  // This return also protects full-length prefixes: for an IPv4 /32, whole_bytes is 4, one past
  // the last byte.
  if (rest == 0) return true;
  // For a /12, one whole byte is compared and rest is 4, so the mask is 0xF0 and the low half of
  // the second byte is ignored.
  auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return (a[whole_bytes] & mask) == (b[whole_bytes] & mask);
}

std::expected<unsigned, std::string> parse_prefix_length(std::string_view text, unsigned max) {
  // Three digits at most, so the value cannot overflow; leading zeros are accepted.
  if (text.empty() || text.size() > 3) return std::unexpected(std::string(invalid_ip_address_text));
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string(invalid_ip_address_text));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::unexpected(std::string(invalid_ip_address_text));
  return value;
}

}  // namespace

bool IpNetwork::contains(const boost::asio::ip::address& candidate) const {
  if (address.is_v4() && candidate.is_v4()) {
    return same_leading_bits(address.to_v4().to_bytes(), candidate.to_v4().to_bytes(), prefix_length);
  }
  if (address.is_v6() && candidate.is_v6()) {
    return same_leading_bits(address.to_v6().to_bytes(), candidate.to_v6().to_bytes(), prefix_length);
  }
  return false;
}

std::expected<IpNetwork, std::string> parse_ip_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string(invalid_ip_address_text));
  auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::unexpected(address.error());
  auto prefix = parse_prefix_length(text.substr(slash + 1), address->is_v4() ? 32 : 128);
  if (!prefix) return std::unexpected(prefix.error());
  // The written address is kept as is; bits past the prefix never take part in
  // a comparison, so "10.0.0.5/8" covers all of 10.0.0.0/8.
  return IpNetwork{*address, *prefix};
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  auto bytes = address.to_v6().to_bytes();
  // The bound i + 1 leaves out the last byte, which must be 1 rather than 0.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes.back() == 1;
}

}  // namespace tarnwick
