#pragma once
// How far the client has taken what was written to a TCP socket, as the
// kernel counts it: bytes it acknowledged (which it does only as its reader
// makes room), and bytes still queued for it.

#include <cstdint>
#include <optional>

namespace tarnwick::http {

struct SendProgress {
  std::uint64_t acknowledged = 0;  // since the connection opened
  std::uint64_t queued = 0;        // written, not yet acknowledged
};

// nullopt when the socket cannot tell (closed, not TCP).
std::optional<SendProgress> send_progress(int socket_fd);

}  // namespace tarnwick::http
