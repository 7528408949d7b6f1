// The connection layer held to HTTP/1.1's rules and to its limits, through a
// real socket: request-line and Host checks, field lines that combine,
// 100-continue, time limits per phase, the connection cap, the body budget
// and the drain of the listen backlog on shutdown.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "host/ip_network.hpp"
#include "support/api_fixture.hpp"
#include "support/http_client.hpp"
#include "support/paced_download.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

// Freed memory goes back at once, so that the peak resident size measures
// what the server holds, not what the sanitizer keeps in quarantine.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"; }
#endif

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string next_request = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";

asio::ip::tcp::endpoint server_at(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

struct Outcome {
  bhttp::response<bhttp::string_body> answer;
  boost::system::error_code error;  // reading the answer
  bool closed = false;              // no answer to a second request on the same connection
};

// Sends `raw` in two writes split at `split` (0: one write), reads one answer,
// then sends a second request to learn whether the connection stayed open.
Outcome exchange(std::uint16_t port, const std::string& raw, std::size_t split = 0) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(server_at(port));
  if (split == 0) {
    asio::write(socket, asio::buffer(raw));
  } else {
    asio::write(socket, asio::buffer(raw.data(), split));
    asio::write(socket, asio::buffer(raw.data() + split, raw.size() - split));
  }
  Outcome outcome;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read(socket, buffer, parser, outcome.error);
  outcome.answer = parser.release();
  if (outcome.error) return outcome;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(next_request), ec);
  bhttp::response<bhttp::string_body> second;
  if (!ec) bhttp::read(socket, buffer, second, ec);
  outcome.closed = ec || second.result_int() != 200;
  return outcome;
}

struct ProtocolCase {
  const char* name;
  std::string raw;
  unsigned status;
  bool closes;
  const char* body = nullptr;  // checked when given
};

std::vector<ProtocolCase> protocol_cases() {
  return {
      // Host
      {"no_host", "GET /health HTTP/1.1\r\n\r\n", 400, true},
      {"two_hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"host_with_user_info", "GET /health HTTP/1.1\r\nHost: user@a\r\n\r\n", 400, true},
      {"host_with_space", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
      {"host_with_letters_as_port", "GET /health HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400, true},
      {"host_with_port_out_of_range", "GET /health HTTP/1.1\r\nHost: a:70000\r\n\r\n", 400, true},
      {"host_with_port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:7778\r\n\r\n", 200, false, "ok"},
      {"host_ipv6", "GET /health HTTP/1.1\r\nHost: [::1]:7778\r\n\r\n", 200, false, "ok"},
      {"http10_without_host", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false, "ok"},
      // request target
      {"absolute_form", "GET http://127.0.0.1:7778/health HTTP/1.1\r\nHost: 127.0.0.1:7778\r\n\r\n", 200, false, "ok"},
      {"absolute_form_no_route", "GET http://127.0.0.1:7778/nothing?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 404, false},
      {"asterisk_with_get", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, true},
      {"asterisk_with_options", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 200, false, ""},
      {"authority_with_get", "GET 127.0.0.1:7778 HTTP/1.1\r\nHost: a\r\n\r\n", 400, true},
      {"raw_non_ascii_target", "GET /h\xc3\xa9" "alth HTTP/1.1\r\nHost: a\r\n\r\n", 400, true},
      // field lines and framing
      {"close_on_second_connection_line",
       "GET /health HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", 200, true, "ok"},
      {"http10_chunked_closes",
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       true, "ok"},
      {"chunked_in_capitals", "GET /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, false, "ok"},
      // version and leading empty line
      {"higher_minor_version", "GET /health HTTP/1.2\r\nHost: a\r\n\r\n", 200, false, "ok"},
      {"leading_empty_line", "\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, false, "ok"},
  };
}

TEST(HttpProtocol, RequestsAnsweredAsHttp11RequiresWholeAndSplitAtEveryByte) {
  TestServer server;
  for (const auto& c : protocol_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split < c.raw.size(); ++split) {
      const Outcome got = exchange(server.port(), c.raw, split);
      ASSERT_FALSE(got.error) << "split at " << split << ": " << got.error.message();
      ASSERT_EQ(got.answer.result_int(), c.status) << "split at " << split;
      ASSERT_EQ(got.closed, c.closes) << "split at " << split;
      if (c.body) {
        ASSERT_EQ(got.answer.body(), c.body) << "split at " << split;
      }
      // This server speaks 1.1 at most; a 1.0 request is answered in 1.0.
      ASSERT_EQ(got.answer.version(), c.raw.find("HTTP/1.0") != std::string::npos ? 10u : 11u);
    }
  }
}

// Reads exactly the bytes of "HTTP/1.1 100 Continue\r\n\r\n" if they come first.
std::string read_interim(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  boost::system::error_code ec;
  while (buffer.size() < interim.size()) {
    const std::size_t n = socket.read_some(buffer.prepare(interim.size() - buffer.size()), ec);
    buffer.commit(n);
    if (ec) break;
  }
  const auto data = buffer.data();
  std::string got(static_cast<const char*>(data.data()), std::min(data.size(), interim.size()));
  if (got == interim) buffer.consume(interim.size());
  return got;
}

TEST(HttpProtocol, ContinueIsSentOnlyWhenTheBodyWillBeRead) {
  TestServer server;
  asio::io_context ioc;

  // A JSON route reads its body: 100 first, then the answer (the envelope
  // of a caller without a token), and the connection stays open.
  {
    asio::ip::tcp::socket socket(ioc);
    socket.connect(server_at(server.port()));
    asio::write(socket, asio::buffer(std::string("POST /admin-api/admin/app/create HTTP/1.1\r\nHost: a\r\n"
                                                 "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                                 "Expect: 100-continue\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(read_interim(socket, buffer), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("{}")));
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(socket, buffer, answer);
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_NE(answer.body().find("\"code\":401"), std::string::npos) << answer.body();
    EXPECT_TRUE(answer.keep_alive());
  }
  // A route that reads no body answers at once, without 100, and closes:
  // the body was never sent.
  {
    const Outcome got = exchange(server.port(),
                                 "GET /health HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.answer.result_int(), 200u);
    EXPECT_EQ(got.answer.body(), "ok");
    EXPECT_TRUE(got.closed);
  }
  // A body refused on its declared length gets no 100 either.
  {
    const Outcome got = exchange(server.port(),
                                 "POST /admin-api/system/auth/login HTTP/1.1\r\nHost: a\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 70000\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.answer.result_int(), 413u);
    EXPECT_EQ(got.answer.body(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(got.closed);
  }
}

TEST(HttpLimits, SignInBodiesAreRefusedOverTheirOwnLimit) {
  TestServer server;
  const std::string big(70 * 1024, 'a');
  const std::string json = "{\"username\":\"" + big + "\",\"password\":\"x\"}";
  const std::string head = "POST /admin-api/system/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n";
  // Declared up front, and arriving in chunks without a declared length.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < json.size(); at += 8192) {
    const std::string piece = json.substr(at, 8192);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  for (const std::string& raw : {head + "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json, chunked}) {
    const Outcome got = exchange(server.port(), raw);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.answer.result_int(), 413u);
    EXPECT_EQ(got.answer.body(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(got.closed);
  }
  // A free-form JSON route still takes the same body.
  const Outcome other = exchange(server.port(), "POST /admin-api/admin/app/create HTTP/1.1\r\nHost: a\r\n"
                                                "Content-Type: application/json\r\nContent-Length: " +
                                                    std::to_string(json.size()) + "\r\n\r\n" + json);
  ASSERT_FALSE(other.error);
  EXPECT_EQ(other.answer.result_int(), 200u);
  EXPECT_NE(other.answer.body().find("\"code\":401"), std::string::npos);
}

TEST(HttpLimits, TricklingBodyIsCutOff) {
  TestServer server({.adjust = [](TestServerConfig& config) { config.limits.body_floor = 1s; }});
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(server_at(server.port()));
  asio::write(socket, asio::buffer(std::string("POST /admin-api/admin/app/create HTTP/1.1\r\nHost: a\r\n"
                                               "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n")));
  // One byte every 200 ms would take 20 s; a body must reach its floor
  // plus 64 KiB/s for every byte, so the server gives up long before.
  int sent = 0;
  boost::system::error_code ec;
  for (; sent < 100; ++sent) {
    asio::write(socket, asio::buffer("[", 1), ec);
    if (ec) break;
    std::this_thread::sleep_for(200ms);
    socket.non_blocking(true);
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);
    socket.non_blocking(false);
    if (ec && ec != asio::error::would_block) break;
    ec = {};
  }
  EXPECT_LT(sent, 100) << "the connection stayed open for the whole trickle";
}

TEST(HttpLimits, SlowReaderGetsTheWholeFileAndAStalledOneIsCutOff) {
  const fs::path root = fs::temp_directory_path() / ("tarnwick-hardening-" + std::to_string(::getpid()));
  fs::create_directories(root);
  constexpr std::uint64_t size = 16 * 1024 * 1024;
  write_pattern_file(root / "big.bin", size);
  // The head deadline is shorter than the download, and a write may go
  // without progress for 1 s.
  TestServer server({.adjust = [&root](TestServerConfig& config) {
    config.storage.file_storage_dir = root;
    config.limits.header_deadline = 1s;
    config.limits.write_idle = 1s;
  }});
  // About 4 s of reading at 4 MiB/s, never idle for long.
  const PacedDownload slow = paced_download(server.port(), "/files/big.bin", 4 * 1024 * 1024);
  EXPECT_NE(slow.head.find("200"), std::string::npos) << slow.head;
  EXPECT_FALSE(slow.closed_early);
  EXPECT_EQ(slow.body_bytes, size);
  // A client that stops reading for 3 s: the answer is ended.
  const PacedDownload stalled = paced_download(server.port(), "/files/big.bin", 64 * 1024 * 1024, 3s);
  EXPECT_TRUE(stalled.closed_early);
  EXPECT_LT(stalled.body_bytes, size);
  fs::remove_all(root);
}

// Answers must be taken at the floor pace: one that is read fast enough
// arrives whole, a reader below the floor is reset soon after the kernel's
// buffers fill, whether the server is still writing (a large file) or has
// written everything and waits for the next request (a file that fits in
// the buffers).
TEST(HttpLimits, ReadersBelowTheFloorPaceAreCutOff) {
  const fs::path root = fs::temp_directory_path() / ("tarnwick-floor-" + std::to_string(::getpid()));
  fs::create_directories(root);
  constexpr std::uint64_t large = 8 * 1024 * 1024;  // more than the kernel's buffers hold
  constexpr std::uint64_t small = 1024 * 1024;
  write_pattern_file(root / "large.bin", large);
  write_pattern_file(root / "small.bin", small);
  // 256 KiB in every half second (512 KiB/s); a write alone would be given
  // a minute.
  TestServer server({.adjust = [&root](TestServerConfig& config) {
    config.storage.file_storage_dir = root;
    config.limits.write_floor_bytes = 256 * 1024;
    config.limits.write_floor_window = 500ms;
  }});
  const PacedDownload fast = paced_download(server.port(), "/files/large.bin", 4 * 1024 * 1024);
  EXPECT_NE(fast.head.find("200"), std::string::npos) << fast.head;
  EXPECT_FALSE(fast.closed_early);
  EXPECT_EQ(fast.body_bytes, large);
  for (const char* target : {"/files/large.bin", "/files/small.bin"}) {
    SCOPED_TRACE(target);
    const auto start = std::chrono::steady_clock::now();
    // 64 KiB/s: the large file would take two minutes.
    const PacedDownload slow = paced_download(server.port(), target, 64 * 1024);
    EXPECT_TRUE(slow.closed_early);
    EXPECT_LT(slow.body_bytes, std::string_view(target).ends_with("large.bin") ? large : small);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  fs::remove_all(root);
}

// HEAD is answered with the head GET would get, Content-Length included,
// and not a byte of body, for every answer the server writes itself.
TEST(HttpProtocol, HeadAnswersCarryNoBody) {
  std::vector<IpNetwork> outside{*parse_ip_network("10.0.0.0/8")};
  TestServer open_server;
  TestServer guarded({.adjust = [outside](TestServerConfig& config) { config.ip_allowlist = outside; }});
  struct Case {
    const char* name;
    bool allowlist;
    std::string target;
    std::string fields;  // after Host
    unsigned status;
  };
  const std::string big(70 * 1024, 'a');
  const std::vector<Case> cases = {
      {"forbidden", true, "/health", "X-Forwarded-For: 192.0.2.9\r\n", 403},
      {"no_route", false, "/nothing", "", 404},
      {"wrong_method", false, "/admin-api/system/auth/login", "", 405},
      {"bad_query", false, "/admin-api/admin/app/page?pageNo=x", "", 400},
      {"asterisk", false, "*", "", 400},
      {"two_hosts", false, "/health", "Host: b\r\n", 400},
      {"headers_too_large", false, "/health", "X-Big: " + big + "\r\n", 431},
      {"missing_file", false, "/files/missing.png", "", 404},
      {"health", false, "/health", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = c.allowlist ? guarded.port() : open_server.port();
    const auto wire = [&](const char* method) {
      asio::io_context ioc;
      asio::ip::tcp::socket socket(ioc);
      socket.connect(server_at(port));
      asio::write(socket, asio::buffer(std::string(method) + " " + c.target + " HTTP/1.1\r\nHost: a\r\n" + c.fields +
                                       "Connection: close\r\n\r\n"));
      std::string bytes;
      boost::system::error_code ec;
      asio::read(socket, asio::dynamic_buffer(bytes), ec);
      return bytes;
    };
    const std::string get = wire("GET");
    const std::string head = wire("HEAD");
    bhttp::response_parser<bhttp::string_body> get_parser;
    get_parser.eager(true);
    boost::system::error_code ec;
    get_parser.put(asio::buffer(get), ec);
    ASSERT_TRUE(get_parser.is_done()) << get;
    EXPECT_EQ(get_parser.get().result_int(), c.status);
    const std::size_t head_end = head.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << head;
    EXPECT_EQ(head.size(), head_end + 4) << "body bytes after the head: " << head.substr(head_end + 4);
    bhttp::response_parser<bhttp::empty_body> head_parser;
    head_parser.skip(true);
    head_parser.put(asio::buffer(head), ec);
    ASSERT_TRUE(head_parser.is_done()) << head;
    EXPECT_EQ(head_parser.get().result_int(), c.status);
    EXPECT_EQ(head_parser.get()[bhttp::field::content_length], get_parser.get()[bhttp::field::content_length]);
    EXPECT_EQ(head_parser.get()[bhttp::field::content_type], get_parser.get()[bhttp::field::content_type]);
  }
}

TEST(HttpLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  TestServer server({.adjust = [](TestServerConfig& config) { config.limits.max_connections = 2; }});
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(ioc);
    held.back().connect(server_at(server.port()));
    asio::write(held.back(), asio::buffer(std::string("GET /health HTTP/1.1\r\n")));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(closes_without_answer(server.port(), next_request));
  // The held connections are still served, and a place freed is taken again.
  for (auto& socket : held) {
    asio::write(socket, asio::buffer(std::string("Host: a\r\nConnection: close\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(socket, buffer, answer);
    EXPECT_EQ(answer.body(), "ok");
  }
  held.clear();
  std::this_thread::sleep_for(200ms);
  const auto again = send_raw(server.port(), next_request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// A server over a fresh database in which the administrator's token is
// live: large bodies are buffered only for a signed-in caller. Null without
// a database (the test then skips).
std::unique_ptr<TestServer> signed_in_server(std::uint64_t budget) {
  if (pg_url_base().empty()) return nullptr;
  const std::string url = fresh_database("http_hardening_test");
  Sql sql(url);
  insert_access_token(sql, {});
  return std::make_unique<TestServer>(TestServerOptions{
      .database_url = url,
      .adjust = [budget](TestServerConfig& config) { config.limits.body_budget_bytes = budget; }});
}

const std::string signed_in_header = "Authorization: Bearer " + admin_token + "\r\n";

// Sends a JSON string body of `bytes` to a JSON route in 1 MiB writes, as
// the administrator, and returns the answer's status (0: no answer).
unsigned post_large_json(std::uint16_t port, std::size_t bytes) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(server_at(port));
  const std::string head = "POST /admin-api/admin/app/create HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n" +
                           signed_in_header + "Content-Length: " + std::to_string(bytes) + "\r\n\r\n\"";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(head), ec);
  const std::string block(1024 * 1024, 'a');
  for (std::size_t left = bytes - 2; left > 0 && !ec;) {
    const std::size_t n = std::min(left, block.size());
    asio::write(socket, asio::buffer(block.data(), n), ec);
    left -= n;
  }
  if (!ec) asio::write(socket, asio::buffer("\"", 1), ec);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  bhttp::read(socket, buffer, answer, ec);
  if (ec) return 0;
  if (answer.result_int() == 503) {
    EXPECT_EQ(answer.body(), "Service Unavailable");
  } else if (answer.result_int() == 200) {
    // Read and handled: an envelope, and not a refusal of the caller.
    EXPECT_NE(answer.body().find("\"code\":"), std::string::npos);
    EXPECT_EQ(answer.body().find("\"code\":401"), std::string::npos);
  }
  return answer.result_int();
}

TEST(HttpLimits, ConcurrentLargeBodiesStayWithinTheBudgetAndHealthAnswers) {
  constexpr std::uint64_t budget = 32ull * 1024 * 1024;
  const auto signed_in = signed_in_server(budget);
  if (!signed_in) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  TestServer& server = *signed_in;
  // Each body alone fits the budget; all eight together are five times over.
  constexpr std::size_t body = 20 * 1024 * 1024;
  constexpr int senders = 8;
  const std::uint64_t before = peak_resident_kib();
  std::atomic<bool> done{false};
  std::atomic<int> health_failures{0}, health_answers{0};
  std::thread health([&] {
    while (!done) {
      const auto answer = send_raw(server.port(), next_request);
      if (answer && answer->status == 200 && answer->body == "ok") ++health_answers;
      else ++health_failures;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<unsigned> statuses(senders);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i)
    threads.emplace_back([&, i] { statuses[i] = post_large_json(server.port(), body); });
  for (auto& thread : threads) thread.join();
  done = true;
  health.join();
  for (unsigned status : statuses) EXPECT_TRUE(status == 200 || status == 503 || status == 0) << status;
  EXPECT_EQ(health_failures, 0);
  EXPECT_GT(health_answers, 0);
  // Buffered bodies never pass the budget; eight bodies held at once would
  // add 160 MiB before their parse. The rest is parsing and slack.
  const std::uint64_t grown_mib = (peak_resident_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 110u) << "peak resident memory grew by " << grown_mib << " MiB";
  // With the others done, one such body is taken again.
  EXPECT_EQ(post_large_json(server.port(), body), 200u);
}

TEST(HttpLimits, BodyOverTheBudgetIsAnswered503) {
  constexpr std::uint64_t budget = 10ull * 1024 * 1024;
  const auto signed_in = signed_in_server(budget);
  if (!signed_in) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  TestServer& server = *signed_in;
  asio::io_context ioc;
  // One body holds 6 MiB of the budget while it is still arriving (its
  // buffer then holds 8 MiB, its declared length).
  asio::ip::tcp::socket holder(ioc);
  holder.connect(server_at(server.port()));
  asio::write(holder, asio::buffer("POST /admin-api/admin/app/create HTTP/1.1\r\nHost: a\r\n" + signed_in_header +
                                   "Content-Type: application/json\r\nContent-Length: 8388608\r\n\r\n"));
  const std::string six(6 * 1024 * 1024, ' ');
  asio::write(holder, asio::buffer(six));
  std::this_thread::sleep_for(500ms);
  // Another 5 MiB do not fit beside it.
  EXPECT_EQ(post_large_json(server.port(), 5 * 1024 * 1024), 503u);
  holder.close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post_large_json(server.port(), 5 * 1024 * 1024), 200u);
}

TEST(HttpShutdown, RequestsSentJustBeforeShutdownAreAnswered) {
  TestServer server;
  asio::io_context ioc;
  constexpr int clients = 40;
  std::vector<asio::ip::tcp::socket> sockets;
  for (int i = 0; i < clients; ++i) {
    sockets.emplace_back(ioc);
    sockets.back().connect(server_at(server.port()));
    asio::write(sockets.back(), asio::buffer(next_request));
  }
  // Many of these still sit in the listen backlog.
  server.begin_stop();
  for (int i = 0; i < clients; ++i) {
    SCOPED_TRACE(i);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    boost::system::error_code ec;
    bhttp::read(sockets[i], buffer, answer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), "ok");
  }
  server.stop();
}

}  // namespace
}  // namespace tarnwick::testing
