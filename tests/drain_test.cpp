// The drain on shutdown answers every request that reached the server: those
// of connections still in the listen backlog, those whose bytes sit unread
// on idle keep-alive connections, and those sent on an idle keep-alive
// connection during the short grace that follows (answered with
// "Connection: close"). A passed listening socket keeps its queue for the
// next process. The server runs here on request threads of the test's own,
// so that a test can hold them while its clients send.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "host/cors.hpp"
#include "host/exchange.hpp"
#include "host/io_threads.hpp"
#include "host/server.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";

constexpr std::size_t large_body_bytes = 16 * 1024 * 1024;

// /health is answered by the server itself; /large here, with a body far
// larger than what the sockets buffer.
struct LargeAnswers : http::Application {
  asio::awaitable<http::AnyResponse> answer(http::Exchange& exchange) override {
    const bool large = exchange.head().target() == "/large";
    exchange.leave_body_unread();
    if (large)
      co_return http::AnyResponse(http::plain_text(bhttp::status::ok, std::string(large_body_bytes, 'x')));
    co_return http::AnyResponse(http::empty_response(bhttp::status::not_found));
  }
};

// A server on two request threads that the test can stop in their tracks:
// while held, nothing is accepted, read or answered, and what the clients
// send waits in the kernel.
class HeldServer {
 public:
  // `passed`: a listening socket to adopt instead of binding.
  explicit HeldServer(http::ConnectionLimits limits = {}, int passed = -1) {
    threads_.start();
    server_ = std::make_shared<http::Server>(threads_, application_, std::vector<IpNetwork>{},
                                             http::CorsPolicy(std::vector<std::string>{}), limits);
    const auto ec = passed >= 0 ? server_->adopt(passed) : server_->bind({asio::ip::make_address("127.0.0.1"), 0});
    if (ec) throw std::runtime_error(ec.message());
    port_ = server_->local_endpoint().port();
    serving_ = asio::co_spawn(threads_.context(0), server_->serve(), asio::use_future);
  }
  ~HeldServer() {
    release();
    server_->shutdown();
    serving_.wait();
    threads_.stop();
    threads_.join();
  }

  std::uint16_t port() const { return port_; }

  // Blocks both request threads until release().
  void hold() {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      std::promise<void> started;
      auto running = started.get_future();
      asio::post(threads_.context(i), [&started, released = released_] {
        started.set_value();
        released.wait();
      });
      running.wait();
    }
  }
  void release() {
    if (!released_set_) {
      released_set_ = true;
      release_.set_value();
    }
  }
  // Begins the drain without waiting for it (as SIGINT does).
  void begin_stop() { server_->shutdown(); }
  // Waits for the drain to end; false when it did not within `timeout`.
  bool drained_within(std::chrono::seconds timeout) {
    return serving_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  http::IoThreads threads_{2};
  LargeAnswers application_;
  std::shared_ptr<http::Server> server_;
  std::future<void> serving_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_set_ = false;
  std::uint16_t port_ = 0;
};

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

struct Outcome {
  boost::system::error_code error;
  bhttp::response<bhttp::string_body> answer;
};

Outcome read_answer(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  Outcome outcome;
  bhttp::read(socket, buffer, outcome.answer, outcome.error);
  return outcome;
}

// The connection ends (EOF or reset) without another byte.
bool closes(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

TEST(Drain, EveryRequestThatReachedTheServerBeforeShutdownIsAnswered) {
  HeldServer server;
  asio::io_context ioc;

  // Keep-alive connections, each with one request answered: idle now.
  constexpr int kept = 20;
  std::vector<tcp::socket> idle;
  std::vector<boost::beast::flat_buffer> idle_buffers(kept);
  for (int i = 0; i < kept; ++i) {
    idle.emplace_back(ioc);
    idle.back().connect(loopback(server.port()));
    asio::write(idle.back(), asio::buffer(health));
    const auto first = read_answer(idle.back(), idle_buffers[i]);
    ASSERT_FALSE(first.error) << first.error.message();
    ASSERT_TRUE(first.answer.keep_alive());
  }

  // With the server held, the idle connections send their next request and
  // new connections queue in the backlog with theirs; then shutdown begins.
  server.hold();
  for (auto& socket : idle) asio::write(socket, asio::buffer(health));
  constexpr int queued = 40;
  std::vector<tcp::socket> backlog;
  for (int i = 0; i < queued; ++i) {
    backlog.emplace_back(ioc);
    backlog.back().connect(loopback(server.port()));
    asio::write(backlog.back(), asio::buffer(health));
  }
  server.begin_stop();
  server.release();

  int answered = 0;
  const auto expect_answered_and_closed = [&](tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    const auto outcome = read_answer(socket, buffer);
    ASSERT_FALSE(outcome.error) << outcome.error.message();
    EXPECT_EQ(outcome.answer.body(), "ok");
    EXPECT_FALSE(outcome.answer.keep_alive());
    EXPECT_TRUE(closes(socket));
    ++answered;
  };
  for (int i = 0; i < kept; ++i) {
    SCOPED_TRACE("idle keep-alive connection " + std::to_string(i));
    expect_answered_and_closed(idle[i], idle_buffers[i]);
  }
  for (int i = 0; i < queued; ++i) {
    SCOPED_TRACE("backlog connection " + std::to_string(i));
    boost::beast::flat_buffer buffer;
    expect_answered_and_closed(backlog[i], buffer);
  }
  std::printf("drain: %d of %d requests sent before shutdown answered\n", answered, kept + queued);
  EXPECT_TRUE(server.drained_within(30s));
}

TEST(Drain, IdleKeepAliveConnectionsGetAGraceThenClose) {
  constexpr auto grace = 1500ms;
  http::ConnectionLimits limits;
  limits.drain_grace = grace;
  HeldServer server(limits);
  asio::io_context ioc;

  // Two keep-alive connections, idle after one answer each.
  tcp::socket sends(ioc), silent(ioc);
  boost::beast::flat_buffer sends_buffer, silent_buffer;
  for (auto [socket, buffer] : {std::pair{&sends, &sends_buffer}, std::pair{&silent, &silent_buffer}}) {
    socket->connect(loopback(server.port()));
    asio::write(*socket, asio::buffer(health));
    const auto first = read_answer(*socket, *buffer);
    ASSERT_FALSE(first.error) << first.error.message();
  }

  const auto start = std::chrono::steady_clock::now();
  server.begin_stop();
  // Nothing new is accepted once the drain has begun (the listener closes
  // as soon as the drain has run on its thread).
  boost::system::error_code refused;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    std::this_thread::sleep_for(20ms);
    tcp::socket late(ioc);
    late.connect(loopback(server.port()), refused);
  }
  EXPECT_TRUE(refused);

  // A request within the grace is answered, announcing the close, and the
  // connection closes after it.
  asio::write(sends, asio::buffer(health));
  const auto during = read_answer(sends, sends_buffer);
  ASSERT_FALSE(during.error) << during.error.message();
  EXPECT_EQ(during.answer.body(), "ok");
  EXPECT_EQ(during.answer[bhttp::field::connection], "close");
  EXPECT_TRUE(closes(sends));

  // The one that stays idle is closed when the grace ends, and with it the
  // drain.
  EXPECT_TRUE(closes(silent));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, grace - 100ms);
  EXPECT_LT(waited, grace + 10s);
  EXPECT_TRUE(server.drained_within(10s));
  std::printf("drain: idle keep-alive connection closed %lld ms after shutdown (grace %lld ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
              static_cast<long long>(grace.count()));
}

TEST(Drain, KeepAliveAnswerStillBeingWrittenWhenShutdownBeginsIsFollowedByOneMore) {
  // The answer was announced as keep-alive before the drain began, and its
  // client takes it only afterwards: the request it then sends at once is
  // answered too, announcing the close.
  HeldServer server;
  asio::io_context ioc;
  tcp::socket client(ioc);
  boost::beast::flat_buffer buffer;
  client.connect(loopback(server.port()));
  asio::write(client, asio::buffer(std::string("GET /large HTTP/1.1\r\nHost: a\r\n\r\n")));
  // The answer is far larger than the socket buffers: its write waits for
  // the client, which reads nothing yet.
  std::this_thread::sleep_for(300ms);
  server.begin_stop();
  std::this_thread::sleep_for(100ms);
  bhttp::response_parser<bhttp::string_body> large;
  large.body_limit(boost::none);
  boost::system::error_code ec;
  bhttp::read(client, buffer, large, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(large.get().result_int(), 200u);
  EXPECT_EQ(large.get().body().size(), large_body_bytes);
  EXPECT_TRUE(large.get().keep_alive());

  asio::write(client, asio::buffer(health));
  const auto next = read_answer(client, buffer);
  ASSERT_FALSE(next.error) << next.error.message();
  EXPECT_EQ(next.answer.body(), "ok");
  EXPECT_FALSE(next.answer.keep_alive());
  EXPECT_TRUE(closes(client));
  EXPECT_TRUE(server.drained_within(10s));
}

TEST(Drain, PassedSocketKeepsItsQueueForTheNextProcess) {
  // The test holds the listening socket as a service manager does and gives
  // the server a duplicate of it.
  asio::io_context ioc;
  tcp::acceptor manager(ioc, loopback(0));
  const std::uint16_t port = manager.local_endpoint().port();
  const int passed = ::dup(manager.native_handle());
  ASSERT_GE(passed, 0);
  {
    HeldServer server({}, passed);
    // Served while it runs.
    tcp::socket served(ioc);
    boost::beast::flat_buffer buffer;
    served.connect(loopback(port));
    asio::write(served, asio::buffer(health));
    ASSERT_FALSE(read_answer(served, buffer).error);

    server.hold();
    tcp::socket waiting(ioc);
    waiting.connect(loopback(port));
    asio::write(waiting, asio::buffer(health));
    server.begin_stop();
    server.release();
    ASSERT_TRUE(server.drained_within(10s));

    // The queued connection was left alone: the next listener on the socket
    // takes it, with its request.
    manager.non_blocking(true);
    tcp::socket taken(ioc);
    boost::system::error_code ec;
    manager.accept(taken, ec);
    ASSERT_FALSE(ec) << ec.message();
    taken.non_blocking(false);
    boost::beast::flat_buffer request_buffer;
    bhttp::request<bhttp::empty_body> request;
    bhttp::read(taken, request_buffer, request, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(request.target(), "/health");
    // And the socket still listens.
    tcp::socket later(ioc);
    later.connect(loopback(port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

}  // namespace
}  // namespace tarnwick::testing
