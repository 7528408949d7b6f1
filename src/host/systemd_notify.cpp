#include "host/systemd_notify.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace tarnwick {

SystemdNotifier SystemdNotifier::from_environment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return SystemdNotifier(name ? std::string_view(name) : std::string_view());
}

SystemdNotifier::SystemdNotifier(std::string_view socket_name) {
  // Only a path or an abstract name; anything else (an empty value, a name
  // too long for sockaddr_un) leaves notification off.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name.size() < 2 || socket_name.size() >= sizeof(address.sun_path)) return;
  if (socket_name.front() != '/' && socket_name.front() != '@') return;
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  // An abstract name starts with a zero byte and is not zero-terminated: its
  // length is exactly what is given.
  if (socket_name.front() == '@') address.sun_path[0] = '\0';
  const std::size_t length =
      offsetof(sockaddr_un, sun_path) + socket_name.size() + (socket_name.front() == '/' ? 1 : 0);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  address_.assign(reinterpret_cast<const char*>(&address), length);
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

SystemdNotifier::SystemdNotifier(SystemdNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

bool SystemdNotifier::send(std::string_view state) const {
  if (fd_ < 0) return false;
  const ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(address_.data()),
                                static_cast<socklen_t>(address_.size()));
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace tarnwick
