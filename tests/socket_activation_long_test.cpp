// Restarts without a refused connection: the test holds the listening socket
// as the service manager does and passes it to each service process in
// turn. While one process drains and the next starts, new connections wait
// in the socket's queue; none is refused and every request is answered.

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/held_socket.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

struct Tally {
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};  // the connection itself failed
  std::atomic<int> failed{0};   // connected, but no 200 "ok"
};

// One request per new connection, until `stop`.
void request_stream(unsigned short port, const std::atomic<bool>& stop, Tally& tally) {
  while (!stop) {
    std::optional<HttpAnswer> answer;
    try {
      answer = send(port, {.target = "/health", .headers = {{"Connection", "close"}}});
    } catch (const std::exception&) {
      ++tally.refused;
      continue;
    }
    if (answer && answer->status == 200 && answer->body == "ok") ++tally.answered;
    else ++tally.failed;
  }
}

TEST(SocketActivation, RestartsUnderLoadRefuseNothingAndAnswerEverything) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  const std::string url = fresh_database("socket_activation_long_test");
  HeldSocket held;
  const std::map<std::string, std::string> environment = {{"DATABASE_URL", url},
                                                          {"ADMIN_PASSWORD", "a-password-long-enough-for-start"},
                                                          {"PORT", std::to_string(free_port())},
                                                          {"FILE_STORAGE_DIR", "uploads"},
                                                          {"PATH", "/usr/bin:/bin"}};
  const ProcessOptions passing{.listen_fds = {held.fd()}};
  auto service = std::make_unique<ServiceProcess>(environment, passing);
  ASSERT_TRUE(service->wait_for_output("Tarnwick Vorn API starting", 30s)) << service->errors();

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) clients.emplace_back([&] { request_stream(held.port(), stop, tally); });

  constexpr int restarts = 4;
  for (int restart = 0; restart < restarts; ++restart) {
    // Some requests to the running process, then a restart.
    const int before = tally.answered;
    for (int wait = 0; wait < 200 && tally.answered < before + 50; ++wait) std::this_thread::sleep_for(20ms);
    service->signal(SIGINT);
    ASSERT_EQ(service->wait_exit(30s), 0) << service->errors();
    service = std::make_unique<ServiceProcess>(environment, passing);
  }
  const int before = tally.answered;
  for (int wait = 0; wait < 500 && tally.answered < before + 50; ++wait) std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& client : clients) client.join();
  service->signal(SIGINT);
  EXPECT_EQ(service->wait_exit(30s), 0) << service->errors();

  EXPECT_GE(tally.answered, 50 * (restarts + 1));
  EXPECT_EQ(tally.refused, 0);
  EXPECT_EQ(tally.failed, 0);
}

}  // namespace
}  // namespace tarnwick::testing
