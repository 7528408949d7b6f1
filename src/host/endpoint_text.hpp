/*
 * Formats a TCP endpoint as text, with brackets that keep the port's colon apart from those of an
 * IPv6 address: [::1]:80.
 */
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick {

// "address:port", with IPv6 addresses in brackets.
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text;
  if (address.is_v6()) text += '[';
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

}  // namespace tarnwick
