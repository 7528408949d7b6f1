#include "support/cutting_proxy.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::testing {

namespace {

constexpr std::uint32_t ssl_request_code = 80877103;
constexpr std::uint32_t gss_request_code = 80877104;

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return ntohl(value);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

int connect_to(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// host and port of postgresql://[user[:password]@]host[:port][/db][?query].
void parse_address(const std::string& url, std::string& host, std::uint16_t& port, std::size_t& begin,
                   std::size_t& end) {
  begin = url.find("://");
  if (begin == std::string::npos) throw std::runtime_error("not a URL: " + url);
  begin += 3;
  end = url.find_first_of("/?", begin);
  if (end == std::string::npos) end = url.size();
  if (const auto at = url.rfind('@', end); at != std::string::npos && at >= begin) begin = at + 1;
  const std::string address = url.substr(begin, end - begin);
  const auto colon = address.rfind(':');
  host = colon == std::string::npos ? address : address.substr(0, colon);
  port = colon == std::string::npos ? 5432 : static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
  if (host.empty()) host = "127.0.0.1";
}

}  // namespace

struct CuttingProxy::Link {
  bool chosen = false;  // this connection took the armed cut
  int counted = 0;      // request-ending messages since the marker
  Cut cut;
};

CuttingProxy::CuttingProxy(const std::string& target_url) {
  std::size_t begin = 0;
  std::size_t end = 0;
  parse_address(target_url, target_host_, target_port_, begin, end);
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("proxy listen failed");
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingProxy::~CuttingProxy() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::string CuttingProxy::url_through(const std::string& url) const {
  std::string host;
  std::uint16_t port = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  parse_address(url, host, port, begin, end);
  std::string out = url.substr(0, begin) + "127.0.0.1:" + std::to_string(port_) + url.substr(end);
  out += out.find('?') == std::string::npos ? "?" : "&";
  out += "sslmode=disable&gssencmode=disable";
  return out;
}

void CuttingProxy::arm(Cut cut) {
  std::lock_guard lock(mutex_);
  cut_ = std::move(cut);
  armed_ = true;
  cuts_ = 0;
}

void CuttingProxy::allow() { refusing_ = false; }

void CuttingProxy::accept_loop() {
  while (!stopping_) {
    pollfd watch{listener_, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (refusing_) {
      ::close(client);
      continue;
    }
    const int server = connect_to(target_host_, target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client, server] { serve(client, server); });
  }
}

bool CuttingProxy::watch_message(Link& link, char type, const std::string& message) {
  if (!link.chosen) {
    std::lock_guard lock(mutex_);
    if (!armed_ || message.find(cut_.marker) == std::string::npos) return false;
    armed_ = false;
    link.chosen = true;
    link.cut = cut_;
  }
  if (type != 'S' && type != 'Q') return false;
  return ++link.counted == link.cut.nth;
}

void CuttingProxy::serve(int client, int server) {
  Link link;
  std::string pending;       // client bytes not yet forwarded
  bool started = false;      // past the untyped start-up message
  bool cut_on_reply = false;  // the trigger went out: the server's next bytes end it
  char buffer[16384];
  const auto cut_now = [&] {
    if (link.cut.refuse_after) refusing_ = true;
    ++cuts_;
  };
  while (!stopping_) {
    pollfd watch[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(watch, 2, 50) <= 0) continue;
    if (watch[1].revents != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (cut_on_reply) {
        cut_now();
        break;
      }
      if (!send_all(client, buffer, static_cast<std::size_t>(got))) break;
    }
    if (watch[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      bool end = false;
      for (;;) {
        if (!started) {
          if (pending.size() < 8) break;
          const std::uint32_t length = read_u32(pending, 0);
          if (pending.size() < length) break;
          const std::uint32_t code = read_u32(pending, 4);
          started = code != ssl_request_code && code != gss_request_code;
          if (!send_all(server, pending.data(), length)) end = true;
          pending.erase(0, length);
          continue;
        }
        if (pending.size() < 5) break;
        const std::size_t length = 1 + read_u32(pending, 1);
        if (pending.size() < length) break;
        const std::string message = pending.substr(0, length);
        pending.erase(0, length);
        if (!cut_on_reply && watch_message(link, message[0], message)) {
          if (!link.cut.forward_it) {
            cut_now();
            end = true;
            break;
          }
          cut_on_reply = true;
        }
        if (!send_all(server, message.data(), message.size())) {
          end = true;
          break;
        }
      }
      if (end) break;
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace tarnwick::testing
