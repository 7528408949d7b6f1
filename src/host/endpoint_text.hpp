#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick {

// "address:port", with IPv6 addresses in brackets.
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

}  // namespace tarnwick
