#pragma once
// Which address a request comes from, and whether the allowlist admits it.
// Forwarding headers are believed only from a loopback peer (a reverse proxy
// on this host); a remote peer's own address always wins.

#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include "host/ip_network.hpp"

namespace tarnwick {

// The peer's IP; for a loopback peer the first usable of: the first
// comma-separated item of the first x-forwarded-for header, then x-real-ip,
// each as "ip", "ipv4:port" or "[ipv6]:port". Never fails.
boost::asio::ip::address request_client_ip(const boost::beast::http::fields& headers,
                                           const boost::asio::ip::tcp::endpoint& peer);

// True when the allowlist is off (empty), the client is loopback, or some
// network of the list contains the client.
bool allowlist_admits(const std::vector<IpNetwork>& allowlist, const boost::asio::ip::address& client);

}  // namespace tarnwick
