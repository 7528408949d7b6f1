#pragma once
// A listening socket on a free port of 127.0.0.1, held by the test as a
// service manager holds the sockets it passes (ProcessOptions::listen_fds).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::testing {

class HeldSocket {
 public:
  HeldSocket() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  int fd() { return acceptor_.native_handle(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tarnwick::testing
