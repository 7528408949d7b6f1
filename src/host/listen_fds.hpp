#pragma once
// Listening sockets handed over by the service manager (socket activation):
// LISTEN_PID names this process, LISTEN_FDS counts the sockets, which start
// at descriptor 3, and LISTEN_FDNAMES optionally names them, colon-separated.
//
// The socket named "ops" is the ops listener's (OPS_BIND then only says what
// is logged, and a passed one starts the ops listener even without
// OPS_BIND); the first other socket is the API listener's. Without a
// passed API socket the service binds BIND_ADDR:PORT as usual, and without
// one named "ops" it binds OPS_BIND. Further sockets are left alone.
//
// The manager keeps its own copy of each socket, so connections that arrive
// while the process restarts wait in the socket's queue for the next one.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "host/startup_error.hpp"

namespace tarnwick {

struct PassedSockets {
  std::optional<int> api;
  std::optional<int> ops;
};

// Reads the LISTEN_* variables and removes them from the environment (so
// that nothing this process starts takes them for its own), whoever they
// were meant for. Every socket taken must be a listening TCP socket.
// Call before other threads start: it changes the environment.
std::expected<PassedSockets, StartupError> take_passed_sockets();

// The address a socket is bound to.
std::expected<boost::asio::ip::tcp::endpoint, std::string> socket_local_endpoint(int fd);

}  // namespace tarnwick
