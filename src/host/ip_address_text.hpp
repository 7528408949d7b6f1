#pragma once
// Strict textual IP forms shared by BIND_ADDR, the allowlist entries and the
// forwarding headers: dotted-quad IPv4 or standard IPv6 text, never a zone
// index ("fe80::1%eth0"), never surrounding whitespace.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnwick {

inline constexpr std::string_view invalid_ip_address_text = "invalid IP address syntax";
inline constexpr std::string_view invalid_socket_address_text = "invalid socket address syntax";

// The error is invalid_ip_address_text.
std::expected<boost::asio::ip::address, std::string> parse_ip_address(std::string_view text);

// "203.0.113.7:5555" or "[2001:db8::1]:443"; yields the IP and drops the port.
// The error is invalid_socket_address_text.
std::expected<boost::asio::ip::address, std::string> parse_socket_address_ip(std::string_view text);

}  // namespace tarnwick
