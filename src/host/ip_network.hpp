#pragma once
// IP networks of the allowlist: an address and a prefix length.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnwick {

struct IpNetwork {
  boost::asio::ip::address address;
  unsigned prefix_length = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // Same family and equal first prefix_length bits; an IPv4 network never
  // contains an IPv6 address (the IPv4-mapped form included) and vice versa.
  bool contains(const boost::asio::ip::address& candidate) const;
};

// "10.0.0.0/8", "fd00::/8"; the error is the parser's description.
std::expected<IpNetwork, std::string> parse_ip_network(std::string_view text);

// 127.0.0.0/8 or ::1; never the IPv4-mapped form ::ffff:127.0.0.1.
bool is_loopback(const boost::asio::ip::address& address);

}  // namespace tarnwick
