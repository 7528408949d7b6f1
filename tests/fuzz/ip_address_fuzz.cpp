// libFuzzer target for IP address text, networks and the forwarding headers.
// Input: a control byte, then lines: an address or network text, a second
// address, an x-forwarded-for value, an x-real-ip value. Properties:
//   - parse_ip_address accepts exactly what inet_pton accepts (no zone
//     index, no NUL), with the same bytes, and its text form reads back;
//   - a parsed address with a port, in either socket form, gives the address;
//   - a network holds its own address, reads back from its text form, and
//     `contains` agrees with a bit-by-bit comparison; is_loopback with Asio;
//   - request_client_ip keeps a remote peer's address, and for a loopback
//     peer picks the first usable of the forwarding headers' addresses;
//   - allowlist_admits is true for loopback clients and an empty list.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "fuzz_support.hpp"
#include "host/client_ip.hpp"
#include "host/ip_address_text.hpp"
#include "host/ip_network.hpp"

namespace {

using boost::asio::ip::address;

std::vector<unsigned char> bytes_of(const address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = ip.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool model_contains(const tarnwick::IpNetwork& network, const address& candidate) {
  if (network.address.is_v4() != candidate.is_v4()) return false;
  const auto a = bytes_of(network.address);
  const auto b = bytes_of(candidate);
  for (unsigned bit = 0; bit < network.prefix_length; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

void check_address_text(std::string_view text) {
  const auto parsed = tarnwick::parse_ip_address(text);
  const std::string copy(text);
  std::array<unsigned char, 16> buffer{};
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const bool v4 = !has_nul && inet_pton(AF_INET, copy.c_str(), buffer.data()) == 1;
  std::array<unsigned char, 16> buffer6{};
  const bool v6 = !has_nul && !v4 && text.find('%') == std::string_view::npos &&
                  inet_pton(AF_INET6, copy.c_str(), buffer6.data()) == 1;
  FUZZ_CHECK(parsed.has_value() == (v4 || v6));
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == tarnwick::invalid_ip_address_text);
    return;
  }
  FUZZ_CHECK(parsed->is_v4() == v4);
  const auto bytes = bytes_of(*parsed);
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), v4 ? buffer.begin() : buffer6.begin()));
  const auto again = tarnwick::parse_ip_address(parsed->to_string());
  FUZZ_CHECK(again && *again == *parsed);
  FUZZ_CHECK(tarnwick::is_loopback(*parsed) == parsed->is_loopback());

  const std::string port = std::to_string(text.size() * 257 % 65536);
  const std::string socket = parsed->is_v4() ? parsed->to_string() + ":" + port : "[" + parsed->to_string() + "]:" + port;
  const auto from_socket = tarnwick::parse_socket_address_ip(socket);
  FUZZ_CHECK(from_socket && *from_socket == *parsed);
  FUZZ_CHECK(!tarnwick::parse_socket_address_ip(socket + "0000000"));
}

std::optional<address> first_usable(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (auto ip = tarnwick::parse_ip_address(text)) return *ip;
  if (auto ip = tarnwick::parse_socket_address_ip(text)) return *ip;
  return std::nullopt;
}

bool header_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x20 && byte < 0x7F) || byte == '\t')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t control = input.byte();
  const std::string_view first = input.field();
  const std::string_view second = input.field();
  const std::string_view forwarded = input.field();
  const std::string_view real_ip = input.field();

  check_address_text(first);
  check_address_text(second);
  (void)tarnwick::parse_socket_address_ip(first);

  const auto network = tarnwick::parse_ip_network(first);
  std::vector<tarnwick::IpNetwork> allowlist;
  if (network) {
    FUZZ_CHECK(network->prefix_length <= (network->address.is_v4() ? 32u : 128u));
    FUZZ_CHECK(network->contains(network->address));
    const auto again = tarnwick::parse_ip_network(network->address.to_string() + "/" + std::to_string(network->prefix_length));
    FUZZ_CHECK(again && again->address == network->address && again->prefix_length == network->prefix_length);
    if (const auto candidate = tarnwick::parse_ip_address(second)) {
      FUZZ_CHECK(network->contains(*candidate) == model_contains(*network, *candidate));
      FUZZ_CHECK(tarnwick::allowlist_admits({*network}, *candidate) ==
                 (candidate->is_loopback() || model_contains(*network, *candidate)));
    }
    allowlist.push_back(*network);
  }

  // The peer: loopback (v4 or v6) or the second address.
  address peer = (control & 1) != 0 ? address(boost::asio::ip::address_v6::loopback())
                                    : address(boost::asio::ip::make_address_v4("127.0.0.1"));
  if ((control & 2) != 0) {
    if (const auto parsed = tarnwick::parse_ip_address(second)) peer = *parsed;
  }
  try {
    boost::beast::http::fields headers;
    if ((control & 4) != 0) headers.insert("X-Forwarded-For", forwarded);
    if ((control & 8) != 0) headers.insert("x-real-ip", real_ip);
    const address client = tarnwick::request_client_ip(headers, boost::asio::ip::tcp::endpoint(peer, 443));
    std::optional<address> expected;
    if (!tarnwick::is_loopback(peer)) {
      expected = peer;
    } else {
      if ((control & 4) != 0 && header_text(forwarded)) expected = first_usable(forwarded.substr(0, forwarded.find(',')));
      if (!expected && (control & 8) != 0 && header_text(real_ip)) expected = first_usable(real_ip);
      if (!expected) expected = peer;
    }
    FUZZ_CHECK(client == *expected);
    FUZZ_CHECK(tarnwick::allowlist_admits({}, client));
    if (tarnwick::is_loopback(client)) FUZZ_CHECK(tarnwick::allowlist_admits(allowlist, client));
  } catch (const std::exception&) {
    // Beast refuses some header values outright.
  }
  return 0;
}
