#pragma once
// The service manager's notification socket: when NOTIFY_SOCKET names one
// (a path, or "@name" for the abstract namespace), state changes go there as
// single datagrams of "KEY=value" lines:
//
//   READY=1 + STATUS=...  once the listeners accept
//   STOPPING=1 + STATUS=  when a drain starts
//   WATCHDOG=1            from the watchdog (host/watchdog.hpp)
//
// Without NOTIFY_SOCKET nothing is opened and nothing is sent. Sending is
// best effort and never blocks: a manager that went away costs nothing.

#include <string>
#include <string_view>

namespace tarnwick {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET; call before other threads start.
  static SystemdNotifier from_environment();
  // For `socket_name` as NOTIFY_SOCKET would give it; empty: disabled.
  explicit SystemdNotifier(std::string_view socket_name);
  ~SystemdNotifier();
  SystemdNotifier(SystemdNotifier&& other) noexcept;
  SystemdNotifier& operator=(SystemdNotifier&&) = delete;
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Sends `state` (newline-separated assignments) as one datagram; safe from
  // any thread. Returns whether the datagram went out.
  bool send(std::string_view state) const;

  bool ready(std::string_view status) const { return send("READY=1\nSTATUS=" + std::string(status)); }
  bool stopping(std::string_view status) const { return send("STOPPING=1\nSTATUS=" + std::string(status)); }
  bool watchdog() const { return send("WATCHDOG=1"); }

 private:
  int fd_ = -1;
  std::string address_;  // the sockaddr_un bytes to send to
};

}  // namespace tarnwick
