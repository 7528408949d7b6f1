// Clients that stop sending or go away while their request waits for the
// database, through a real socket: a half-closed client still gets its
// answer; one that resets the connection cancels its statement, and the log
// records that at info, without the statement, never as an error.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"
#include "support/table_locks.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

class LeavingClients : public CatalogueTest {
 protected:
  static void SetUpTestSuite() {
    open_database("leaving_clients_test");
    start_server();
  }

  // A keep-alive listing request, sent whole on a new connection.
  static void send_listing(asio::ip::tcp::socket& client) {
    client.connect({asio::ip::make_address("127.0.0.1"), port()});
    const std::string page = "GET /admin-api/admin/app/page HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             admin_token + "\r\n\r\n";
    asio::write(client, asio::buffer(page));
  }
};

// The client ends its sending side after the request, while the listing
// waits for a lock: the answer still comes, then the connection closes.
TEST_F(LeavingClients, AHalfClosedClientGetsItsAnswer) {
  const auto locker = lock_app_table(*database_url());
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  send_listing(client);
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  wait_for_lock_waiters(sql(), [](long waiting) { return waiting > 0; });
  ASSERT_EQ(lock_waiters(sql()), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  locker->exec("COMMIT");

  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  boost::system::error_code ec;
  bhttp::read(client, buffer, answer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer.body(), "{\"code\":0,\"data\":{\"list\":[],\"total\":0},\"msg\":\"\"}");
  EXPECT_EQ(answer[bhttp::field::connection], "close");
  char byte;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Resets while the listing waits: each cancels its statement and leaves one
// info line without the statement, and not one error line.
TEST_F(LeavingClients, AResetIsLoggedAtInfoWithoutTheStatement) {
  log::install(std::nullopt);
  const auto locker = lock_app_table(*database_url());
  StdoutCapture log;
  constexpr int resets = 3;
  for (int i = 0; i < resets; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    send_listing(client);
    wait_for_lock_waiters(sql(), [](long waiting) { return waiting > 0; });
    ASSERT_EQ(lock_waiters(sql()), 1);
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    wait_for_lock_waiters(sql(), [](long waiting) { return waiting == 0; });
    ASSERT_EQ(lock_waiters(sql()), 0);
  }
  locker->exec("COMMIT");
  // The server is still fine, and the last line is written.
  EXPECT_EQ(envelope(get("/admin/app/page")).at("code"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log.restore();
  EXPECT_TRUE(log.lines_with(" ERROR ").empty()) << log.text();
  EXPECT_EQ(log.text().find("SELECT"), std::string::npos) << log.text();
  const std::vector<std::string> left = log.lines_with("client left before the answer");
  ASSERT_EQ(left.size(), static_cast<std::size_t>(resets)) << log.text();
  for (const auto& line : left) {
    EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    EXPECT_NE(line.find("status=499"), std::string::npos) << line;
  }
  EXPECT_EQ(log.lines_with("database call cancelled").size(), static_cast<std::size_t>(resets)) << log.text();
}

}  // namespace
}  // namespace tarnwick::testing
