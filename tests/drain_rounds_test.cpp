// SIGINT under load, round after round: every request a client had sent
// before the signal gets an answer. The service binary runs on its own port;
// client threads keep it busy with a mix of keep-alive connections (back to
// back, with short pauses, with database work) and a new connection per
// request. Each request is timed when its last byte has been written; one
// that then gets no whole answer counts as lost, before or after the moment
// the test sent the signal.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A blocking client connection with a time limit on every wait.
class Client {
 public:
  ~Client() { close(); }
  bool connect(unsigned short port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One whole answer: its status, and whether it announced the close.
  struct Answer {
    unsigned status = 0;
    bool closes = false;
  };
  std::optional<Answer> read_answer(std::chrono::milliseconds limit) {
    const auto until = clock_type::now() + limit;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    const std::string head = lower(buffer_.substr(0, head_end));
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 17));
    while (buffer_.size() < head_end + 4 + length)
      if (!fill(until)) return std::nullopt;
    buffer_.erase(0, head_end + 4 + length);
    Answer answer;
    answer.status = head.size() > 12 ? static_cast<unsigned>(std::stoul(head.substr(9, 3))) : 0;
    answer.closes = head.find("\r\nconnection: close") != std::string::npos;
    return answer;
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  bool fill(clock_type::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

struct Tally {
  std::atomic<int> answered{0};
  std::atomic<int> lost_before{0};  // written whole before the signal, never answered
  std::atomic<int> lost_after{0};   // written whole after it, never answered
};

enum class Load { back_to_back, pauses, database, new_connections };

const std::string health_request = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string health_closing = "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
const std::string page_request = "GET /admin-api/admin/app/page?pageNo=1&pageSize=10 HTTP/1.1\r\nHost: a\r\n\r\n";

// Sends requests of one kind until the service stops taking connections
// after the signal (or a time limit passes).
void client_thread(unsigned short port, Load load, const std::atomic<clock_type::rep>& signalled, Tally& tally,
                   unsigned seed) {
  std::mt19937 random(seed);
  Client client;
  const auto signal_time = [&]() -> std::optional<clock_type::time_point> {
    const auto at = signalled.load();
    if (at == 0) return std::nullopt;
    return clock_type::time_point(clock_type::duration(at));
  };
  const auto started = clock_type::now();
  for (;;) {
    const auto signal = signal_time();
    if (signal && clock_type::now() > *signal + 5s) return;
    if (clock_type::now() > started + 60s) return;
    if (!client.open() && !client.connect(port)) {
      // Refused: after the signal the listener is gone; before it, the
      // service is not yet there (the test waits for it first).
      if (signal) return;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (load == Load::pauses) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    const std::string& request = load == Load::database          ? page_request
                                 : load == Load::new_connections ? health_closing
                                                                 : health_request;
    if (!client.write_all(request)) {
      // The connection was closed before the request went out: not sent.
      client.close();
      continue;
    }
    const auto sent = clock_type::now();
    const auto answer = client.read_answer(15s);
    if (answer && answer->status == 200) {
      ++tally.answered;
      if (answer->closes) client.close();
      continue;
    }
    client.close();
    const auto at = signal_time();
    if (!at || sent < *at) {
      ++tally.lost_before;
    } else {
      ++tally.lost_after;
    }
  }
}

TEST(DrainRounds, SigintUnderLoadAnswersEveryRequestSentBeforeIt) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  const std::string url = fresh_database("drain_long_test");
  const unsigned short port = free_port();
  const std::map<std::string, std::string> environment = {{"DATABASE_URL", url},
                                                          {"ADMIN_PASSWORD", "a-password-long-enough-for-start"},
                                                          {"PORT", std::to_string(port)},
                                                          {"FILE_STORAGE_DIR", "uploads"},
                                                          {"PATH", "/usr/bin:/bin"}};
  constexpr int rounds = 12;
  const std::vector<Load> loads = {Load::back_to_back, Load::back_to_back, Load::pauses,  Load::pauses,
                                   Load::pauses,       Load::database,     Load::database, Load::new_connections,
                                   Load::new_connections};
  Tally total;
  std::mt19937 random(7);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceProcess service(environment);
    ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 30s)) << service.errors();
    std::optional<HttpAnswer> up;
    for (int attempt = 0; attempt < 200 && !up; ++attempt) {
      try {
        up = send(port, {.target = "/health"});
      } catch (const std::exception&) {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(up) << service.errors();

    Tally tally;
    std::atomic<clock_type::rep> signalled{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < loads.size(); ++i)
      clients.emplace_back(client_thread, port, loads[i], std::cref(signalled), std::ref(tally),
                           static_cast<unsigned>(round * 100 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 400));
    // Timed before the signal is sent: a request written before this moment
    // certainly reached the service before the signal did.
    signalled = clock_type::now().time_since_epoch().count();
    service.signal(SIGINT);
    for (auto& client : clients) client.join();
    ASSERT_EQ(service.wait_exit(30s), 0) << service.errors();
    std::printf("round %2d: %5d answered, %d lost sent before SIGINT, %d lost sent after\n", round,
                tally.answered.load(), tally.lost_before.load(), tally.lost_after.load());
    total.answered += tally.answered;
    total.lost_before += tally.lost_before;
    total.lost_after += tally.lost_after;
  }
  std::printf("%d rounds: %d answered, %d lost sent before SIGINT, %d lost sent after\n", rounds,
              total.answered.load(), total.lost_before.load(), total.lost_after.load());
  EXPECT_GT(total.answered, rounds * 50);
  EXPECT_EQ(total.lost_before, 0);
}

}  // namespace
}  // namespace tarnwick::testing
