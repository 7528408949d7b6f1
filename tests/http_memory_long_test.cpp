// Hostile bodies before any sign-in: eight anonymous callers each send a
// 100 MB JSON array to a signed-in JSON route at once. The real binary must
// stay alive, within a bounded resident size, and keep answering /health;
// each caller gets its refusal (401 in the envelope, or 503 when the bodies
// in flight would pass the body budget). Long: CI runs it, local runs may
// skip it.

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Sends a JSON array of `size` bytes ("[0,0,…,0]"; `size` odd) and answers
// the status line of the reply ("" when the connection ended without one).
std::string send_large_array(unsigned short port, std::size_t size) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "";
  const std::string head = "POST /admin-api/admin/app/create HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n[";
  asio::write(socket, asio::buffer(head), ec);
  std::string chunk;
  for (int i = 0; i < 512 * 1024; ++i) chunk += "0,";
  // Between the brackets: "0,0,…,0", which ends in "0" as its length is odd.
  const std::size_t elements = size - 2;
  for (std::size_t sent = 0; !ec && sent < elements;) {
    const std::size_t length = std::min(chunk.size(), elements - sent);
    asio::write(socket, asio::buffer(chunk.data(), length), ec);
    sent += length;
  }
  if (!ec) asio::write(socket, asio::buffer("]", 1), ec);
  // A refused body may end the sending early; the answer was sent before.
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n") == std::string::npos) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    reply.append(buffer, n);
  }
  return reply.substr(0, reply.find("\r\n"));
}

TEST(HttpLongMemory, EightAnonymousHundredMegabyteBodiesStayWithinBounds) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  const unsigned short port = free_port();
  ServiceProcess service({{"DATABASE_URL", fresh_database("memory_long_test")},
                          {"ADMIN_PASSWORD", "a-password-long-enough-for-start"},
                          {"PORT", std::to_string(port)},
                          {"FILE_STORAGE_DIR", "uploads"},
                          {"PATH", "/usr/bin:/bin"},
                          // Under the sanitizer, freed blocks would otherwise
                          // stay resident in its quarantine.
                          {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 20s)) << service.errors();
  const std::uint64_t baseline_kib = status_kib(service.pid(), "VmRSS");

  std::atomic<bool> sending{true};
  std::atomic<long long> slowest_health_ms{0};
  std::atomic<int> health_failures{0};
  std::thread health([&] {
    while (sending) {
      const auto start = std::chrono::steady_clock::now();
      HttpRequest request;
      request.target = "/health";
      const auto answer = send(port, request);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!answer || answer->status != 200) ++health_failures;
      slowest_health_ms = std::max<long long>(slowest_health_ms, took.count());
      std::this_thread::sleep_for(100ms);
    }
  });

  constexpr std::size_t body_size = 100'000'001;
  std::vector<std::string> statuses(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    callers.emplace_back([&, i] { statuses[i] = send_large_array(port, body_size); });
  }
  for (auto& caller : callers) caller.join();
  sending = false;
  health.join();

  const std::uint64_t peak_kib = status_kib(service.pid(), "VmHWM");
  std::cout << "baseline " << baseline_kib / 1024 << " MiB, peak " << peak_kib / 1024 << " MiB, slowest /health "
            << slowest_health_ms << " ms\n";
  for (const std::string& status : statuses) {
    EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << status;
  }
  EXPECT_EQ(health_failures, 0);
  EXPECT_LT(peak_kib, 512u * 1024);
  // Still serving.
  HttpRequest request;
  request.target = "/health";
  const auto answer = send(port, request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

}  // namespace
}  // namespace tarnwick::testing
