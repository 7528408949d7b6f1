/*
 * Claims listening sockets that were opened before this process started and sorts them into an ops
 * slot and an API slot. take_passed_sockets reads the environment, then has listening_tcp_problem
 * probe each socket it keeps, with socket_local_endpoint as the last test to rule out non-IP
 * sockets. Variables that are missing or meant for another process give an empty result, while a
 * malformed count or an unsuitable socket is a startup error.
 */
#include "host/listen_fds.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/decimal.hpp"

namespace tarnwick {

namespace {

constexpr int first_passed_fd = 3;

std::optional<std::string> take_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  std::string copy(value);
  ::unsetenv(name);
  return copy;
}

std::vector<std::string> split_names(std::string_view names) {
  std::vector<std::string> split;
  for (;;) {
    const std::size_t colon = names.find(':');
    // Empty names are kept, so that each position still matches its descriptor: "a::ops" gives
    // "a", "" and "ops".
    split.emplace_back(names.substr(0, colon));
    if (colon == std::string_view::npos) return split;
    names.remove_prefix(colon + 1);
  }
}

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

// A TCP socket in the listening state; else why not.
std::optional<std::string> listening_tcp_problem(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0) return errno_text();
  if (value != SOCK_STREAM) return "not a stream socket";
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0) return errno_text();
  if (value == 0) return "not listening";
  if (auto endpoint = socket_local_endpoint(fd); !endpoint) return endpoint.error();
  return std::nullopt;
}

}  // namespace

std::expected<PassedSockets, StartupError> take_passed_sockets() {
  // All three are taken before any check, so an early return leaves none behind.
  const auto pid = take_variable("LISTEN_PID");
  const auto count = take_variable("LISTEN_FDS");
  const auto names = take_variable("LISTEN_FDNAMES");
  PassedSockets passed;
  if (!pid || !count) return passed;
  const auto for_pid = decimal::parse<long long>(*pid);
  if (!for_pid || *for_pid != static_cast<long long>(::getpid())) return passed;
  const auto fds = decimal::parse<int>(*count);
  if (!fds) return std::unexpected(StartupError{"LISTEN_FDS must be an integer", {fds.error()}});

  const std::vector<std::string> split = names ? split_names(*names) : std::vector<std::string>{};
  for (int i = 0; i < *fds; ++i) {
    const int fd = first_passed_fd + i;
    // Not inherited by anything this process might start.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const bool ops = static_cast<std::size_t>(i) < split.size() && split[i] == "ops";
    std::optional<int>& slot = ops ? passed.ops : passed.api;
    // The first socket of each kind wins. With three sockets named "web:ops:x", 3 becomes the
    // API's, 4 the ops listener's, and 5 is skipped unprobed.
    if (slot) continue;
    if (auto problem = listening_tcp_problem(fd))
      return std::unexpected(
          StartupError{"passed socket " + std::to_string(fd) + " is not a listening TCP socket", {*problem}});
    slot = fd;
  }
  return passed;
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> socket_local_endpoint(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::unexpected(errno_text());
  if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6)
    return std::unexpected(std::string("not an IP socket"));
  boost::asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  // The length tells IPv4 from IPv6 addresses, so the endpoint must take on the size the kernel
  // reported.
  endpoint.resize(length);
  return endpoint;
}

}  // namespace tarnwick
