// The HTTP server through a real socket: framing and size limits, liveness,
// routing answers, CORS, keep-alive and graceful shutdown; and the deadline
// every connection's reads and writes run under.

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "host/deadline_stream.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;

// The request is kept as raw bytes so that a case can hold framing that a client library would not
// normally produce, such as two conflicting lengths.
struct RawCase {
  const char* name;
  std::string raw;
  unsigned status;  // 0: the connection is closed without an answer
  bool closes;      // the server closes after answering
};

// 2 KiB of noise without a line end, from a fixed seed.
std::string random_bytes() {
  std::mt19937 generator(20270102);
  std::string bytes(2048, '\0');
  for (char& byte : bytes) {
    do byte = static_cast<char>(generator() & 0xff);
    while (byte == '\n');
  }
  return bytes;
}

std::vector<RawCase> raw_cases() {
  // Sign-in reads its body before anything else: a route that needs a
  // signed-in caller answers a chunked body without a live token unread.
  const std::string json_chunked =
      "POST /admin-api/system/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"health", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, false},
      {"doc", "GET /doc.html HTTP/1.1\r\nHost: a\r\n\r\n", 200, false},
      {"http10", "GET /health HTTP/1.0\r\n\r\n", 200, true},
      {"no_route", "GET /nothing/here HTTP/1.1\r\nHost: a\r\n\r\n", 404, false},
      {"prefix_without_route", "GET /admin-api HTTP/1.1\r\nHost: a\r\n\r\n", 404, false},
      {"options_anywhere", "OPTIONS /nothing HTTP/1.1\r\nHost: a\r\n\r\n", 200, false},
      {"both_lengths", "POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"gzip_encoding", "POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"two_encodings", "POST /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"differing_lengths", "POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, true},
      {"garbage", "this is not http\r\n\r\n", 400, true},
      // Refused as soon as they are seen, without a line end to wait for.
      {"random_bytes", random_bytes(), 400, true},
      {"tls_hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400, true},
      {"control_byte_in_method", "GE\x01T /health", 400, true},
      {"space_in_version", "GET /health HTTP/1 1", 400, true},
      // A chunk declaring more than the body limit, alone or with the ones
      // before it, is refused at its header; its bytes are not waited for.
      {"chunk_over_the_limit", json_chunked + "FFFFFFFFFFFFFFFF\r\n", 413, true},
      {"chunks_adding_past_the_limit", json_chunked + "2\r\n{}\r\n6400000\r\n", 413, true},
      {"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, true},
      {"body_on_bodyless_route", "GET /health HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 200, false},
      {"chunked_on_bodyless_route", "GET /health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, false},
  };
}

// GoogleTest builds a new fixture for each TEST_F, so these tests share no server, port or
// connection state.
class HttpCoreTest : public ::testing::Test {
 protected:
  TestServer server;
};

// Sends each request once in one piece, then once for each place it can be cut in two, and expects
// the same status. The 24-byte http10 request, for example, is cut at positions 1 to 23, which
// includes cuts inside the method, the version and the final line breaks.
TEST_F(HttpCoreTest, RawRequestsWholeAndSplitAtEveryByte) {
  for (const auto& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    auto whole = send_raw(server.port(), c.raw);
    // A case with status 0 stops here, since the split loop below requires a readable response.
    if (c.status == 0) {
      EXPECT_FALSE(whole.has_value());
      continue;
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->status, c.status);
    // Starting at 1 and stopping before the full size keeps both pieces non-empty.
    for (std::size_t split = 1; split < c.raw.size(); ++split) {
      asio::io_context ioc;
      asio::ip::tcp::socket socket(ioc);
      socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
      // TCP keeps no write boundaries, so the server may see one read or two. The expected answer
      // is the same either way.
      asio::write(socket, asio::buffer(c.raw.data(), split));
      asio::write(socket, asio::buffer(c.raw.data() + split, c.raw.size() - split));
      boost::beast::flat_buffer buffer;
      boost::beast::http::response<boost::beast::http::string_body> answer;
      boost::system::error_code ec;
      boost::beast::http::read(socket, buffer, answer, ec);
      ASSERT_FALSE(ec) << "split at " << split << ": " << ec.message();
      ASSERT_EQ(answer.result_int(), c.status) << "split at " << split;
      // Once the answer is read, the next read must report the end of the stream. A reset, or
      // further bytes, would fail the check.
      if (c.closes) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), ec);
        ASSERT_EQ(ec, asio::error::eof) << "split at " << split;
      }
    }
  }
}

TEST_F(HttpCoreTest, LivenessAnswersOkInPlainText) {
  auto get = send(server.port(), {.method = "GET", .target = "/health"});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "ok");
  EXPECT_EQ(get->header("content-type"), "text/plain; charset=utf-8");
  // HEAD must announce the length that a GET would send while carrying no body, hence a length of
  // 2 beside an empty string.
  auto head = send(server.port(), {.method = "HEAD", .target = "/doc.html"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("content-length"), "2");
  auto post = send(server.port(), {.method = "POST", .target = "/health"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->header("allow"), "GET,HEAD");
}

// The service writes answers itself rather than through Beast's serializer;
// the bytes on the wire must be exactly what Beast would have written for the
// same answer (status line, reason, every field in order, body; head only for
// HEAD).
TEST_F(HttpCoreTest, AnswersOnTheWireAreWhatBeastWouldWrite) {
  // The head flag marks an answer that has a length field but no body after it, which the parser
  // cannot tell from the bytes alone.
  struct Case {
    const char* name;
    std::string raw;
    bool head;
  };
  // Each case must make the server close, because the test reads until the end of the stream. Most
  // ask for it with Connection: close; http10 closes by default and bad_request closes after its
  // 400.
  const std::vector<Case> cases = {
      {"health", "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"http10", "GET /health HTTP/1.0\r\n\r\n", false},
      {"head", "HEAD /doc.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true},
      {"not_found", "GET /nothing HTTP/1.1\r\nHost: a\r\nOrigin: http://allowed.example\r\nConnection: close\r\n\r\n",
       false},
      {"method_not_allowed", "POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"bad_request", "this is not http\r\n\r\n", false},
  };
  // Reads the raw answer, parses it, lets Beast write the parsed message out again, and compares
  // the two texts. The expected fields come from the answer itself, so a value that varies between
  // runs cannot cause a mismatch; differences in form do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(socket, asio::buffer(c.raw));
    std::string wire;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(wire), ec);
    ASSERT_EQ(ec, asio::error::eof);

    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    // Without this, a HEAD answer with Content-Length 2 would leave the parser waiting for two
    // bytes that never come, and is_done() would be false.
    parser.skip(c.head);
    // By default a put() stops after the header. Eager mode makes the single call go on through
    // the body.
    parser.eager(true);
    parser.put(asio::buffer(wire), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    auto answer = parser.release();
    // The parser keeps the reason it read; Beast writes the standard one.
    answer.reason({});
    std::ostringstream beast_form;
    if (c.head) {
      beast_form << answer.base();
    } else {
      beast_form << answer;
    }
    // Bytes left over after the parsed message are caught here too, since the wire text would then
    // be longer than Beast's.
    EXPECT_EQ(wire, beast_form.str());
  }
}

// The two header values, 71680 and 61440 bytes, lie on either side of the limit, so the test pins
// it to a range and not to an exact byte.
TEST_F(HttpCoreTest, OversizeHeadersAnswer431AndClose) {
  std::string raw = "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  auto answer = send_raw(server.port(), raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431u);
  std::string fits = "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n";
  answer = send_raw(server.port(), fits);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

TEST_F(HttpCoreTest, CorsHeadersFollowTheOrigin) {
  auto allowed = send(server.port(), {.target = "/health", .headers = {{"Origin", "http://allowed.example"}}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->header("access-control-allow-origin"), "http://allowed.example");
  EXPECT_EQ(allowed->header("access-control-allow-credentials"), "true");
  EXPECT_EQ(allowed->header("vary"), "origin, access-control-request-method, access-control-request-headers");

  // Stored files write their own answer; the outer layer's headers still come.
  auto stored = send(server.port(), {.target = "/files/missing.png", .headers = {{"Origin", "http://allowed.example"}}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 404u);
  EXPECT_EQ(stored->header("access-control-allow-origin"), "http://allowed.example");

  // An origin that is not on the list still gets its normal answer, here a 404. What changes is
  // that the allow-origin field is absent, and without it a browser withholds the answer from the
  // calling page, even though the credentials field is present.
  auto foreign = send(server.port(), {.target = "/nothing", .headers = {{"Origin", "http://evil.example"}}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 404u);
  EXPECT_FALSE(foreign->header("access-control-allow-origin"));
  EXPECT_EQ(foreign->header("access-control-allow-credentials"), "true");

  // The preflight is answered with 200 and an empty body, and carries no credentials, as browsers
  // send none with it.
  auto preflight = send(server.port(), {.method = "OPTIONS",
                                        .target = "/admin-api/admin/app/create",
                                        .headers = {{"Origin", "http://allowed.example"},
                                                    {"Access-Control-Request-Method", "POST"}}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200u);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->header("access-control-allow-origin"), "http://allowed.example");
  EXPECT_EQ(preflight->header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(preflight->header("access-control-allow-headers"), "authorization,content-type,accept");
}

TEST(HttpCoreCors, StarIsNotAWildcard) {
  TestServer server({.cors_origins = {"*"}});
  auto answer = send(server.port(), {.target = "/health", .headers = {{"Origin", "http://any.example"}}});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->header("access-control-allow-origin"));
}

TEST_F(HttpCoreTest, KeepAliveCarriesSeveralRequests) {
  const std::string one = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // All three requests go out in one write before any answer is read, so the server must keep the
  // bytes that follow the first request and answer in order.
  asio::write(socket, asio::buffer(one + one + one));
  // One buffer serves the three reads. A read may take in the start of the next answer, and a
  // fresh buffer per read would lose those bytes.
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    boost::beast::http::response<boost::beast::http::string_body> answer;
    boost::beast::http::read(socket, buffer, answer);
    EXPECT_EQ(answer.body(), "ok");
  }
}

TEST(HttpCoreShutdown, RequestInProgressIsAnsweredIdleConnectionsClose) {
  TestServer server;
  asio::io_context ioc;
  asio::ip::tcp::socket busy(ioc), idle(ioc);
  busy.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  idle.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // The busy connection has started its request; the idle one has sent nothing.
  asio::write(busy, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: a\r\n")));
  // Gives the server time to accept both connections and read the partial header, so that one
  // counts as busy and the other as idle when the stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The stop runs on its own thread because this thread still has to finish the busy request while
  // the shutdown is under way.
  std::thread stopper([&] { server.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  char byte;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // The empty line completes the header, and the request is answered although the stop has already
  // begun.
  asio::write(busy, asio::buffer(std::string("\r\n")));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> answer;
  boost::beast::http::read(busy, buffer, answer, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(answer.body(), "ok");
  // The answer must also tell the client not to reuse the connection.
  EXPECT_FALSE(answer.keep_alive());
  // The stop has to be complete before the late connection is tried, or the listener might still
  // accept it.
  stopper.join();
  // Nothing listens any more.
  asio::ip::tcp::socket late(ioc);
  late.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  EXPECT_TRUE(ec);
}

// One read on a stream whose deadline is changed while the read waits.
// Times are in milliseconds from the start; the peer sends a byte at
// `send_at` (never if negative).
struct DeadlineCase {
  const char* name;
  // The second number counts from the moment of the change, not from the start: {50, 900} puts the
  // deadline at 950 ms.
  std::vector<std::pair<int, int>> deadline_changes;  // {at, deadline after it; -1: never}
  int send_at;
  bool read_succeeds;
};

TEST(DeadlineStream, ReadEndsExactlyWhenTheLatestDeadlinePasses) {
  using namespace std::chrono;
  // Where a timeout is expected, the byte is sent well after the deadline or never. In "moved
  // later, then passes" the deadline falls at 450 ms and the byte at 2500, so a missed deadline
  // shows up as a successful read. In "moved earlier than armed" the wait must shrink from 60 s to
  // 150 ms, or the ten-second run ends with the read unfinished.
  const std::vector<DeadlineCase> cases = {
      {"deadline passes", {{0, 150}}, 1500, false},
      {"moved later before it passes", {{0, 150}, {50, 900}}, 500, true},
      {"moved later, then passes", {{0, 150}, {50, 400}}, 2500, false},
      {"moved earlier than armed", {{0, 60'000}, {50, 100}}, -1, false},
      {"lifted", {{0, 150}, {50, -1}}, 500, true},
      {"lifted, then set again", {{0, 150}, {50, -1}, {100, 100}}, 2500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The connect can come before the accept on one
    // thread because the kernel completes the handshake for a listening socket.
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(ioc);
    peer.connect(acceptor.local_endpoint());
    http::DeadlineStream stream(acceptor.accept());

    const auto start = steady_clock::now();
    // The timers are kept here until the run is over, since destroying one would cancel its wait.
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    const auto at = [&](int ms, std::function<void()> action) {
      auto& timer = timers.emplace_back(std::make_unique<asio::steady_timer>(ioc, start + milliseconds(ms)));
      timer->async_wait([action](boost::system::error_code ec) {
        if (!ec) action();
      });
    };
    // Even a change at 0 ms goes through a timer, so it takes effect once the loop runs, after the
    // read below has been started.
    for (const auto& [when, after] : c.deadline_changes) {
      at(when, [&stream, after] {
        if (after < 0) {
          stream.expires_never();
        } else {
          stream.expires_after(milliseconds(after));
        }
      });
    }
    if (c.send_at >= 0) at(c.send_at, [&peer] { asio::write(peer, asio::buffer("x", 1)); });

    char byte = 0;
    boost::system::error_code read_error;
    bool done = false;
    stream.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
      read_error = ec;
      done = true;
      // The deadline still stands: stop before it passes.
      ioc.stop();
    });
    // The cap turns a read that never completes into a failure of the next check instead of a
    // hang. Normally the read's handler stops the loop much sooner.
    ioc.run_for(seconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(!read_error, c.read_succeeds) << read_error.message();
    EXPECT_EQ(stream.timed_out(), !c.read_succeeds);
    if (!c.read_succeeds) {
      // The read reports an ordinary abort, so timed_out() is what tells an expired deadline from
      // another cancellation.
      EXPECT_EQ(read_error, asio::error::operation_aborted);
      // The socket is closed: the peer sees the end of the stream.
      boost::system::error_code peer_error;
      peer.read_some(asio::buffer(&byte, 1), peer_error);
      EXPECT_EQ(peer_error, asio::error::eof);
    }
  }
}

// The timer's wait may outlive the stream; it must not touch it.
TEST(DeadlineStream, StreamGoneBeforeItsDeadline) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // Both peers connect first so that each accept() below finds a connection waiting.
  asio::ip::tcp::socket first_peer(ioc), second_peer(ioc);
  first_peer.connect(acceptor.local_endpoint());
  second_peer.connect(acceptor.local_endpoint());
  {
    // This stream goes before its 20 ms are up and before the loop has run at all.
    http::DeadlineStream stream(acceptor.accept());
    stream.expires_after(std::chrono::milliseconds(20));
  }
  {
    // Fired, perhaps with its handler queued, then the stream goes.
    http::DeadlineStream stream(acceptor.accept());
    stream.expires_after(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Runs at most one ready handler, so another may still be queued when the stream is destroyed.
    ioc.poll_one();
  }
  // Handlers that are left run here, after both streams are gone.
  EXPECT_NO_THROW(ioc.run_for(std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace tarnwick::testing
