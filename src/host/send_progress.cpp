// Kept apart from Asio's headers: the kernel's tcp_info (with its byte
// counts) and the C library's older one cannot be declared together.
#include "host/send_progress.hpp"

#include <cstddef>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarnwick::http {

std::optional<SendProgress> send_progress(int socket_fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // A kernel without the byte counts fills less.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  int queued = 0;
  if (::ioctl(socket_fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return SendProgress{info.tcpi_bytes_acked, static_cast<std::uint64_t>(queued)};
}

}  // namespace tarnwick::http
