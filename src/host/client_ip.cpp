#include "host/client_ip.hpp"

#include <optional>
#include <string_view>

#include "host/ip_address_text.hpp"
#include "host/trim.hpp"

namespace tarnwick {
namespace {

// The character test of header values read as text: visible ASCII, space, tab.
bool is_plain_header_text(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x20 && byte < 0x7F) || byte == '\t')) return false;
  }
  return true;
}

std::optional<boost::asio::ip::address> address_in(std::string_view text) {
  text = trim::blanks(text);
  if (auto ip = parse_ip_address(text)) return *ip;
  if (auto ip = parse_socket_address_ip(text)) return *ip;
  return std::nullopt;
}

// The header's value when present and made of plain text; only the first
// header of that name counts.
std::optional<std::string_view> plain_header(const boost::beast::http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->value();
  if (!is_plain_header_text(value)) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::ip::address request_client_ip(const boost::beast::http::fields& headers,
                                           const boost::asio::ip::tcp::endpoint& peer) {
  const auto peer_ip = peer.address();
  if (!is_loopback(peer_ip)) return peer_ip;

  if (auto forwarded = plain_header(headers, "x-forwarded-for")) {
    // The proxy appends; the leftmost item is the original client.
    auto first = forwarded->substr(0, forwarded->find(','));
    if (auto ip = address_in(first)) return *ip;
  }
  if (auto real_ip = plain_header(headers, "x-real-ip")) {
    if (auto ip = address_in(*real_ip)) return *ip;
  }
  return peer_ip;
}

bool allowlist_admits(const std::vector<IpNetwork>& allowlist, const boost::asio::ip::address& client) {
  if (allowlist.empty() || is_loopback(client)) return true;
  for (const auto& network : allowlist) {
    if (network.contains(client)) return true;
  }
  return false;
}

}  // namespace tarnwick
