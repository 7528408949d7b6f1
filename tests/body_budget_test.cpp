// The process's body budget in its shares, through real sockets: large
// anonymous bodies hold at most half of it, small and signed-in bodies still
// find room beside them, a body is charged what its buffer allocates, and a
// body sent fast and then trickled loses its share within its slack. Then,
// over the real route table and database: parked anonymous or forged-token
// uploads lock nobody out of signing in or uploading, and an upload is
// taken or refused by what it really costs.

#include <bit>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "host/connection_limits.hpp"
#include "host/cors.hpp"
#include "host/exchange.hpp"
#include "host/io_threads.hpp"
#include "host/server.hpp"
#include "support/api_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::BodyShare;

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(BodyBudget, SharesKeepRoomForSmallAndSignedInBodies) {
  // 8 MiB: anonymous large bodies up to 4 MiB, a 1 MiB reserve for small ones.
  http::BodyBudget budget(8 * MiB);
  EXPECT_TRUE(budget.take(4 * MiB, BodyShare::anonymous));
  EXPECT_FALSE(budget.take(1, BodyShare::anonymous));  // the anonymous share is full
  EXPECT_EQ(budget.anonymous_used(), 4 * MiB);
  // Signed-in bodies take what anonymous ones cannot, up to the reserve.
  EXPECT_TRUE(budget.take(3 * MiB, BodyShare::signed_in));
  EXPECT_FALSE(budget.take(1, BodyShare::signed_in));
  // Small bodies take the reserve itself, and nothing beyond the limit.
  EXPECT_TRUE(budget.take(1 * MiB, BodyShare::small));
  EXPECT_FALSE(budget.take(1, BodyShare::small));
  EXPECT_EQ(budget.used(), 8 * MiB);
  // A refusal took nothing: what is given back is free again, share by share.
  budget.give_back(4 * MiB, BodyShare::anonymous);
  EXPECT_EQ(budget.anonymous_used(), 0u);
  EXPECT_EQ(budget.used(), 4 * MiB);
  EXPECT_FALSE(budget.take(5 * MiB, BodyShare::anonymous));  // more than the share, however free
  EXPECT_TRUE(budget.take(3 * MiB, BodyShare::anonymous));
  // Signed-in bodies in turn cannot take the reserve from small ones: with
  // 6 MiB held, they find 1 MiB, and the last one is for small bodies.
  budget.give_back(1 * MiB, BodyShare::small);
  EXPECT_TRUE(budget.take(1 * MiB, BodyShare::signed_in));
  EXPECT_FALSE(budget.take(1, BodyShare::signed_in));
  EXPECT_TRUE(budget.take(1 * MiB, BodyShare::small));
}

// An application that buffers bodies in the share its path names and
// answers what the budget held once the body was in:
//   POST /anonymous, /signed-in (up to 100 MiB), /small (up to 64 KiB).
class BufferingApplication final : public http::Application {
 public:
  http::BodyBudget* budget = nullptr;

  asio::awaitable<http::AnyResponse> answer(http::Exchange& exchange) override {
    const std::string path(exchange.head().target());
    if (path == "/small") {
      co_await exchange.read_body(http::BodyMode::whole, http::small_body_bytes, BodyShare::anonymous);
    } else {
      co_await exchange.read_body(http::BodyMode::whole, http::body_limit_bytes,
                                  path == "/signed-in" ? BodyShare::signed_in : BodyShare::anonymous);
    }
    const http::ReadRequest& read = exchange.read_request();
    const unsigned version = read.request.version();
    switch (read.error) {
      case http::BodyError::none:
        co_return http::plain_text(bhttp::status::ok, std::to_string(budget->used()), version);
      case http::BodyError::busy:
        co_return http::plain_text(bhttp::status::service_unavailable, "busy", version);
      default:
        co_return http::plain_text(bhttp::status::bad_request, read.error_text, version);
    }
  }
};

// The bare HTTP server over BufferingApplication, on a loopback port.
class BufferingServer {
 public:
  explicit BufferingServer(http::ConnectionLimits limits) {
    threads_.start();
    server_ = std::make_shared<http::Server>(threads_, application_, std::vector<IpNetwork>{},
                                             http::CorsPolicy({}), limits);
    application_.budget = &server_->body_budget();
    if (auto ec = server_->bind({asio::ip::make_address("127.0.0.1"), 0})) throw std::runtime_error(ec.message());
    port_ = server_->local_endpoint().port();
    serving_ = asio::co_spawn(threads_.context(0), server_->serve(), asio::use_future);
  }
  ~BufferingServer() {
    server_->shutdown();
    serving_.wait();
    threads_.stop();
    threads_.join();
  }

  std::uint16_t port() const { return port_; }
  const http::BodyBudget& budget() const { return server_->body_budget(); }

 private:
  http::IoThreads threads_{2};
  BufferingApplication application_;
  std::shared_ptr<http::Server> server_;
  std::future<void> serving_;
  std::uint16_t port_ = 0;
};

asio::ip::tcp::endpoint server_at(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::string post_head(const std::string& target, std::uint64_t length, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + extra + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// A body that stays open: its head and the first `sent` bytes of `declared`.
struct ParkedBody {
  asio::ip::tcp::socket socket;
  ParkedBody(asio::io_context& ioc, std::uint16_t port, const std::string& head, std::size_t sent) : socket(ioc) {
    socket.connect(server_at(port));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    const std::string bytes(sent, 'a');
    asio::write(socket, asio::buffer(bytes), ec);
  }
};

// Waits until the budget holds `bytes`, for a few seconds at most.
bool budget_reaches(const http::BodyBudget& budget, std::uint64_t bytes) {
  for (int i = 0; i < 500 && budget.used() < bytes; ++i) std::this_thread::sleep_for(10ms);
  return budget.used() >= bytes;
}

std::optional<HttpAnswer> post_body(std::uint16_t port, const std::string& target, std::size_t bytes) {
  return send_raw(port, post_head(target, bytes) + std::string(bytes, 'b'));
}

TEST(BodyBudgetShares, ParkedAnonymousBodiesLeaveRoomForSmallAndSignedInOnes) {
  http::ConnectionLimits limits;
  limits.body_budget_bytes = 8 * MiB;  // anonymous share 4 MiB, reserve 1 MiB
  BufferingServer server(limits);
  asio::io_context ioc;
  // Two anonymous bodies of 2 MiB each, three quarters sent, fill the
  // anonymous share: each buffer is already as large as the body.
  std::vector<std::unique_ptr<ParkedBody>> parked;
  for (int i = 0; i < 2; ++i)
    parked.push_back(std::make_unique<ParkedBody>(ioc, server.port(), post_head("/anonymous", 2 * MiB), 3 * MiB / 2));
  ASSERT_TRUE(budget_reaches(server.budget(), 4 * MiB));
  EXPECT_EQ(server.budget().anonymous_used(), 4 * MiB);

  // A third anonymous one does not fit beside them ...
  const auto third = post_body(server.port(), "/anonymous", 256 * 1024);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503u);
  // ... but a small body and a signed-in one of 3 MiB do.
  const auto small = post_body(server.port(), "/small", 60 * 1024);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200u);
  const auto signed_in = post_body(server.port(), "/signed-in", 3 * MiB);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200u);
  // While it was held, the budget counted the two parked bodies and the
  // signed-in body at their own lengths, not rounded up.
  EXPECT_EQ(signed_in->body, std::to_string(7 * MiB));

  // Once the parked bodies go, their share is free again.
  parked.clear();
  for (int i = 0; i < 500 && server.budget().used() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.budget().used(), 0u);
  const auto again = post_body(server.port(), "/anonymous", 3 * MiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

TEST(BodyBudgetShares, ChargesWhatTheBodyBufferAllocates) {
  http::ConnectionLimits limits;
  limits.body_budget_bytes = 16 * MiB;
  BufferingServer server(limits);
  // Declared lengths: the last growth fits the body exactly, small or large,
  // just over a power of two or just under.
  for (const std::uint64_t length : {std::uint64_t{1000}, 64 * 1024 + std::uint64_t{1}, 3 * MiB + 1, 4 * MiB - 1, 8 * MiB + 1}) {
    SCOPED_TRACE(length);
    const auto answer = post_body(server.port(), length > http::small_body_bytes ? "/signed-in" : "/small", length);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, std::to_string(length));
  }
  // Chunked: the buffer doubles, and the budget counts the doubled buffer.
  std::string chunked = "POST /anonymous HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(100 * 1024, 'c');
  chunked += "19000\r\n" + piece + "\r\n0\r\n\r\n";
  const auto answer = send_raw(server.port(), chunked);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, std::to_string(std::bit_ceil(std::uint64_t{100 * 1024})));
}

TEST(BodyBudgetShares, BodyTrickledAfterAFastStartLosesItsShareWithinTheSlack) {
  http::ConnectionLimits limits;
  limits.body_floor = 1s;
  limits.body_slack = 2s;
  limits.body_budget_bytes = 64 * MiB;
  BufferingServer server(limits);
  asio::io_context ioc;
  // 16 MiB at once earn 256 s at 64 KiB/s; only the slack of them counts.
  ParkedBody body(ioc, server.port(), post_head("/anonymous", 32 * MiB), 16 * MiB);
  ASSERT_TRUE(budget_reaches(server.budget(), 16 * MiB));
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  while (!ec && std::chrono::steady_clock::now() - start < 60s) {
    asio::write(body.socket, asio::buffer("a", 1), ec);
    std::this_thread::sleep_for(200ms);
    if (server.budget().used() == 0) break;
  }
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server.budget().used(), 0u);
  EXPECT_LT(held, 20s) << "the trickled body held its share for "
                       << std::chrono::duration_cast<std::chrono::seconds>(held).count() << " s";
}

TEST(BodyBudgetShares, BodyArrivingSteadilyAtTheMinimumRateIsTaken) {
  http::ConnectionLimits limits;
  limits.body_floor = 1s;
  limits.body_slack = 1s;
  limits.body_min_rate = 512 * 1024;  // scaled down: 4 MiB must arrive in about 9 s
  BufferingServer server(limits);
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(server_at(server.port()));
  constexpr std::size_t length = 4 * MiB;
  asio::write(socket, asio::buffer(post_head("/signed-in", length)));
  // Twice the minimum rate, in small steps: never more than a step ahead.
  const std::string step(64 * 1024, 's');
  for (std::size_t sent = 0; sent < length; sent += step.size()) {
    asio::write(socket, asio::buffer(step));
    std::this_thread::sleep_for(62ms);
  }
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  bhttp::read(socket, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), std::to_string(length));
}

// Over the real route table and database.
constexpr auto upload_path = "/admin-api/infra/file/upload-url";
constexpr auto boundary = "----budget-boundary";
const std::string forged_token = "ffffffffffffffffffffffffffffffff";

std::string upload_head(std::uint64_t length, const Bearer& token, const std::string& extra = "") {
  std::string head = std::string("POST ") + upload_path + " HTTP/1.1\r\nHost: a\r\n" +
                     "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  if (token) head += "Authorization: Bearer " + *token + "\r\n";
  return head + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string upload_form(const std::string& content) {
  return std::string("--") + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

std::optional<HttpAnswer> upload(std::uint16_t port, const std::string& content, const Bearer& token) {
  const std::string form = upload_form(content);
  return send_raw(port, upload_head(form.size(), token) + form);
}

std::int64_t code_of(const std::optional<HttpAnswer>& answer) {
  if (!answer || answer->status != 200) return -1;
  return boost::json::parse(answer->body).at("code").as_int64();
}

class BodyBudgetApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (pg_url_base().empty()) return;
    url_ = fresh_database("body_budget_test");
    Sql sql(*url_);
    reset_auth_tables(sql);
    insert_access_token(sql, {});
    root_.emplace("body_budget_test");
  }
  static void TearDownTestSuite() {
    root_.reset();
    url_.reset();
  }
  void SetUp() override {
    if (!url_) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
  }

  static std::unique_ptr<TestServer> server_with_budget(std::uint64_t budget) {
    TestServerOptions options;
    options.database_url = *url_;
    options.max_connections = 8;
    options.adjust = [budget](TestServerConfig& config) {
      config.storage.file_storage_dir = root_->path();
      config.limits.body_budget_bytes = budget;
    };
    return std::make_unique<TestServer>(std::move(options));
  }

  static inline std::optional<std::string> url_;
  static inline std::optional<ScratchDir> root_;
};

// Reads one answer from `socket` within a few seconds, or nullopt.
std::optional<bhttp::response<bhttp::string_body>> answer_on(asio::ip::tcp::socket& socket) {
  timeval wait{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  boost::system::error_code ec;
  bhttp::read(socket, buffer, answer, ec);
  if (ec) return std::nullopt;
  return answer;
}

TEST_F(BodyBudgetApiTest, ParkedUploadsWithoutALiveTokenLockNobodyOut) {
  const auto server = server_with_budget(256 * MiB);
  asio::io_context ioc;
  // Five callers declare 100 MiB uploads and send 30 MiB at once: three
  // without a token, two with a forged one. None of them is buffered: each
  // is told at once that it is not signed in, and the rest of its body is
  // never read.
  std::vector<std::unique_ptr<ParkedBody>> parked;
  for (int i = 0; i < 5; ++i) {
    const Bearer token = i < 3 ? anonymous : Bearer(forged_token);
    parked.push_back(std::make_unique<ParkedBody>(ioc, server->port(), upload_head(100 * MiB, token), 30 * MiB));
  }
  for (auto& body : parked) {
    const auto answer = answer_on(body->socket);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ(boost::json::parse(answer->body()).at("code").as_int64(), 401);
    EXPECT_FALSE(answer->keep_alive());
  }
  // With those connections still open, the administrator signs in at once
  // and a signed-in upload of a few MiB is stored.
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer login = post_login(server->port(), admin_username, admin_password);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(login.status, 200u);
  EXPECT_EQ(boost::json::parse(login.body).at("code").as_int64(), 0) << login.body;
  EXPECT_EQ(code_of(upload(server->port(), std::string(4 * MiB, 'u'), admin_token)), 0);
}

TEST_F(BodyBudgetApiTest, OnlyALiveTokenHasItsLargeBodyRead) {
  const auto server = server_with_budget(256 * MiB);
  asio::io_context ioc;
  const struct {
    const char* title;
    Bearer token;
    bool read;
  } cases[] = {
      {"no token", anonymous, false},
      {"forged token", forged_token, false},
      {"live token", admin_token, true},
  };
  const std::string form = upload_form(std::string(1 * MiB, 'f'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    asio::ip::tcp::socket socket(ioc);
    socket.connect(server_at(server->port()));
    asio::write(socket, asio::buffer(upload_head(form.size(), c.token, "Expect: 100-continue\r\n")));
    const auto first = answer_on(socket);
    ASSERT_TRUE(first);
    if (!c.read) {
      // The answer comes without the body ever being asked for.
      EXPECT_EQ(first->result_int(), 200u);
      EXPECT_EQ(boost::json::parse(first->body()).at("code").as_int64(), 401);
      EXPECT_FALSE(first->keep_alive());
      continue;
    }
    EXPECT_EQ(first->result_int(), 100u);
    asio::write(socket, asio::buffer(form));
    const auto stored = answer_on(socket);
    ASSERT_TRUE(stored);
    EXPECT_EQ(boost::json::parse(stored->body()).at("code").as_int64(), 0) << stored->body();
  }
}

TEST_F(BodyBudgetApiTest, UploadIsTakenOrRefusedByWhatItReallyCosts) {
  // Signed-in bodies may use 7 MiB of 8: a 6.5 MiB upload fits (rounded up
  // to 8 MiB it would not), one of 7.5 MiB does not.
  const auto server = server_with_budget(8 * MiB);
  EXPECT_EQ(code_of(upload(server->port(), std::string(13 * MiB / 2, 'k'), admin_token)), 0);
  const auto refused = upload(server->port(), std::string(15 * MiB / 2, 'r'), admin_token);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "Service Unavailable");
}

}  // namespace
}  // namespace tarnwick::testing
