/*
 * Parses IP text strictly, leaving the address grammar to Boost.Asio. parse_socket_address_ip
 * checks and cuts off the port, passes the rest to parse_ip_address, and then requires brackets
 * for IPv6 and none for IPv4.
 */
#include "host/ip_address_text.hpp"

#include <boost/system/error_code.hpp>

namespace tarnwick {
namespace {

// The five-digit limit keeps the sum far from overflow; 65536 passes it and fails the final
// comparison.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::expected<boost::asio::ip::address, std::string> parse_ip_address(std::string_view text) {
  // Asio would accept a zone index and inet_pton stops at nothing else, so the
  // zone separator is the one thing to turn away first.
  if (text.empty() || text.find('%') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(invalid_ip_address_text));
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::unexpected(std::string(invalid_ip_address_text));
  return address;
}

std::expected<boost::asio::ip::address, std::string> parse_socket_address_ip(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string(invalid_socket_address_text)); };
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos || !is_port(text.substr(close + 2))) return fail();
    auto ip = parse_ip_address(text.substr(1, close - 1));
    if (!ip || !ip->is_v6()) return fail();
    return *ip;
  }
  // With the last colon as the split, "::1:80" yields the host "::1", which the is_v4() test below
  // refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return fail();
  auto ip = parse_ip_address(text.substr(0, colon));
  if (!ip || !ip->is_v4()) return fail();
  return *ip;
}

}  // namespace tarnwick
