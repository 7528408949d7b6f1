// The service manager's side of the real binary, played by the test: the
// notification socket (READY=1 once the port answers, STOPPING=1 on SIGINT,
// WATCHDOG=1 only while every request thread runs), and listening sockets
// handed over with LISTEN_FDS.

#include <csignal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/held_socket.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket bound where NOTIFY_SOCKET will point: a path, or with a
// leading "@" an abstract name.
class NotifySocket {
 public:
  // Binds at once, so datagrams sent before the first receive() wait in the socket's queue. The
  // name must not be empty and must fit in sun_path.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // An abstract name has a zero byte where the "@" stands, and no file behind it.
    if (name_.front() == '@') address.sun_path[0] = '\0';
    // The length of an abstract name is exact, since one more byte would become part of the name;
    // a path also counts its closing zero. "@ab" adds 3 to the offset, "/ab" adds 4.
    const auto length = offsetof(sockaddr_un, sun_path) + name_.size() + (name_.front() == '@' ? 0 : 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0)
      throw std::runtime_error("cannot bind the notification socket " + name_);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_.front() == '/') ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }

  // The next datagram, or nullopt after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    // Timeout (0) and a failed poll (-1) both read as no datagram.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    // One recv takes one whole datagram, so messages never run together; one longer than the
    // buffer is cut.
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  // Datagrams until one contains `text` (returned), skipping others.
  std::optional<std::string> receive_containing(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto datagram = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      // Datagrams passed over are consumed, so a later call cannot find them.
      if (datagram && datagram->find(text) != std::string::npos) return datagram;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The process id keeps test processes running side by side apart; the counter keeps names within
// one process apart.
std::string unique_name(const char* what) {
  static int counter = 0;
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Makes a new database for each test, so one that damages its data does not affect the next.
// Without a configured server the skip in SetUp also keeps the test body from running.
class Systemd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
    url = fresh_database("systemd_test");
  }
  // Returns a fresh map that tests extend before starting the child. The storage directory is
  // relative, which places it under the child's temporary working directory.
  std::map<std::string, std::string> environment(unsigned short port) const {
    return {{"DATABASE_URL", url},
            {"ADMIN_PASSWORD", "a-password-long-enough-for-start"},
            {"PORT", std::to_string(port)},
            {"FILE_STORAGE_DIR", "uploads"},
            {"PATH", "/usr/bin:/bin"}};
  }
  std::string url;
};

// An exception from send counts as no answer, so callers can poll a port that is not open yet.
bool answers(unsigned short port) {
  try {
    const auto health = send(port, {.target = "/health"});
    return health && health->status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(Systemd, ReadyOnlyOnceThePortAnswersAndStoppingWhenTheDrainStarts) {
  // One pass for each kind of address, abstract name and path, with its own port and child
  // process.
  for (const std::string& name : {"@" + unique_name("tarnwick-notify"), "/tmp/" + unique_name("tarnwick-notify")}) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    const auto port = free_port();
    auto settings = environment(port);
    settings["NOTIFY_SOCKET"] = name;
    ServiceProcess service(settings);
    // Takes the first datagram whatever it says, where receive_containing would hide an earlier
    // one.
    const auto ready = notify.receive(30s);
    ASSERT_TRUE(ready) << service.errors();
    // The first word the manager hears is readiness, and by then the port
    // answers at the first attempt.
    EXPECT_EQ(ready->rfind("READY=1\nSTATUS=serving on 127.0.0.1:" + std::to_string(port) + ", ", 0), 0u) << *ready;
    EXPECT_TRUE(answers(port));
    service.signal(SIGINT);
    const auto stopping = notify.receive_containing("STOPPING=1", 10s);
    ASSERT_TRUE(stopping);
    EXPECT_NE(stopping->find("STATUS=draining"), std::string::npos) << *stopping;
    EXPECT_EQ(service.wait_exit(10s), 0);
  }
}

TEST_F(Systemd, NoReadinessWhenStartUpFails) {
  NotifySocket notify("@" + unique_name("tarnwick-notify"));
  auto settings = environment(free_port());
  settings["NOTIFY_SOCKET"] = notify.name();
  // Start-up needs this row: without it the service is expected to exit with status 1.
  run_sql(url, "DELETE FROM system_users WHERE id=1");
  ServiceProcess service(settings);
  EXPECT_EQ(service.wait_exit(30s), 1);
  // The child has ended, so whatever it sent is already queued and a short wait is enough.
  EXPECT_FALSE(notify.receive(100ms));
}

// The times at which WATCHDOG=1 arrived, over `span`.
std::vector<Clock::time_point> watchdog_pings(NotifySocket& notify, std::chrono::milliseconds span) {
  std::vector<Clock::time_point> pings;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // At least 1 ms: a remainder below that truncates to 0 and would make the loop spin, and poll
    // takes a negative value as no limit. Other datagrams are read and dropped.
    if (auto datagram = notify.receive(std::max(left, 1ms)); datagram && *datagram == "WATCHDOG=1")
      pings.push_back(Clock::now());
  }
  return pings;
}

// Measures only between arrivals: silence before the first ping or after the last does not count,
// and fewer than two pings give 0.
std::chrono::milliseconds longest_gap(const std::vector<Clock::time_point>& pings) {
  std::chrono::milliseconds longest{0};
  for (std::size_t i = 1; i < pings.size(); ++i)
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]));
  return longest;
}

TEST_F(Systemd, WatchdogPingsAtHalfTheTimeoutOnlyForThisProcess) {
  struct Case {
    const char* name;
    std::optional<std::string> watchdog_pid;  // "self": the child's own (by omission)
    bool pings;
  };
  // Process id 1 can never be the child's, so the second case stands for a watchdog meant for
  // someone else.
  for (const Case& c : std::vector<Case>{{"no WATCHDOG_PID", std::nullopt, true}, {"another process", "1", false}}) {
    SCOPED_TRACE(c.name);
    NotifySocket notify("@" + unique_name("tarnwick-notify"));
    auto settings = environment(free_port());
    settings["NOTIFY_SOCKET"] = notify.name();
    settings["WATCHDOG_USEC"] = "200000";  // a ping every 100 ms
    if (c.watchdog_pid) settings["WATCHDOG_PID"] = *c.watchdog_pid;
    ServiceProcess service(settings);
    // Waiting for readiness first keeps start-up time out of the measured span.
    ASSERT_TRUE(notify.receive_containing("READY=1", 30s)) << service.errors();
    const auto pings = watchdog_pings(notify, 1500ms);
    if (c.pings) {
      // About 15; generous for a loaded machine.
      EXPECT_GE(pings.size(), 5u);
      EXPECT_LE(pings.size(), 20u);
    } else {
      // READY=1 did arrive on this socket, so the silence comes from WATCHDOG_PID and not from a
      // broken channel.
      EXPECT_TRUE(pings.empty());
    }
  }
}

#ifdef TARNWICK_TEST_HOOKS
TEST_F(Systemd, AWedgedRequestThreadStopsThePingsUntilItRunsAgain) {
  NotifySocket notify("@" + unique_name("tarnwick-notify"));
  auto settings = environment(free_port());
  settings["NOTIFY_SOCKET"] = notify.name();
  settings["WATCHDOG_USEC"] = "200000";
  // The last request thread blocks for 2.5 s, starting 2 s after launch.
  settings["TARNWICK_TEST_WEDGE_THREAD"] = "2000,2500";
  // Taken before the child starts, so the child's own 2 s delay cannot end earlier than
  // wedge_start.
  const auto launched = Clock::now();
  ServiceProcess service(settings);
  ASSERT_TRUE(notify.receive_containing("READY=1", 30s)) << service.errors();
  // The window closes 6.5 s after launch however long start-up took, which leaves 2 s after the
  // wedge: room for about 20 pings at 100 ms, of which 3 are required.
  const auto pings = watchdog_pings(notify, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                launched + 6500ms - Clock::now()));
  const auto wedge_start = launched + 2000ms, wedge_end = launched + 4500ms;
  std::size_t during = 0, after = 0;
  // A ping for a round that began just before the wedge may still arrive
  // up to one interval into it.
  for (const auto ping : pings) {
    // The 300 ms margin covers a late ping from the last round and a wedge that starts a little
    // after its nominal time.
    if (ping > wedge_start + 300ms && ping < wedge_end) ++during;
    if (ping > wedge_end) ++after;
  }
  EXPECT_EQ(during, 0u);
  EXPECT_GE(after, 3u) << "pings resume once the thread runs again";
  // The wedge lasts 2.5 s; asking for 2 s leaves slack. The gap needs a ping on both sides, so
  // this also shows that pings came before the wedge.
  EXPECT_GE(longest_gap(pings), 2000ms);
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(10s), 0);
}
#endif

TEST_F(Systemd, ServesOnAPassedSocketInsteadOfBinding) {
  HeldSocket held;
  const auto unused_port = free_port();
  // PORT and the passed socket have different ports, so the address in the log tells which one the
  // service took.
  ServiceProcess service(environment(unused_port), {.listen_fds = {held.fd()}});
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 30s)) << service.errors();
  EXPECT_NE(service.output().find("addr=127.0.0.1:" + std::to_string(held.port())), std::string::npos)
      << service.output();
  bool served = false;
  // The log line does not prove that requests are served yet, so this tries up to 100 times with
  // 50 ms pauses, about 5 s besides the requests themselves.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = answers(held.port());
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // Checked only after the passed socket had its chance to answer, so silence here is not just a
  // service still starting.
  EXPECT_FALSE(answers(unused_port)) << "PORT is not bound when a socket is passed";
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(10s), 0);
}

TEST_F(Systemd, APassedSocketNamedOpsServesTheOpsListenerWithOrWithoutOpsBind) {
  for (const bool ops_bind : {true, false}) {
    SCOPED_TRACE(ops_bind ? "OPS_BIND set" : "no OPS_BIND");
    HeldSocket api, ops;
    auto settings = environment(free_port());
    // Another free port than the passed socket's, so the address logged below shows that the
    // socket wins over OPS_BIND.
    if (ops_bind) settings["OPS_BIND"] = "127.0.0.1:" + std::to_string(free_port());
    // Names go with descriptors by position: "ops" is 3 and "api" is 4. With ops first, a service
    // that ignored the names and took the first socket for the API would fail.
    settings["LISTEN_FDNAMES"] = "ops:api";
    ServiceProcess service(settings, {.listen_fds = {ops.fd(), api.fd()}});
    ASSERT_TRUE(service.wait_for_output("ops listener starting", 30s)) << service.errors();
    EXPECT_NE(service.output().find("ops listener starting addr=127.0.0.1:" + std::to_string(ops.port())),
              std::string::npos)
        << service.output();
    std::optional<HttpAnswer> livez;
    // Any answer ends the loop; its body is judged afterwards. A failed connection arrives as an
    // exception and is tried again after a pause.
    for (int attempt = 0; attempt < 100 && !livez; ++attempt) {
      try {
        livez = send(ops.port(), {.target = "/livez"});
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(livez);
    EXPECT_EQ(livez->body, "ok");
    EXPECT_TRUE(answers(api.port()));
    service.signal(SIGINT);
    EXPECT_EQ(service.wait_exit(10s), 0);
  }
}

TEST_F(Systemd, SocketsMeantForAnotherProcessAreLeftAlone) {
  HeldSocket held;
  const auto port = free_port();
  auto settings = environment(port);
  // LISTEN_PID names a process other than the child, so the LISTEN_FDS count must be ignored and
  // the service must bind PORT itself.
  settings["LISTEN_PID"] = "1";
  settings["LISTEN_FDS"] = "1";
  ServiceProcess service(settings);
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 30s)) << service.errors();
  EXPECT_NE(service.output().find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos);
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = answers(port);
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(10s), 0);
}

}  // namespace
}  // namespace tarnwick::testing
