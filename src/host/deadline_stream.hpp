#pragma once
// A client's TCP socket with one deadline for whatever it is doing now.
//
// Setting the deadline is a plain store. One timer per connection watches it
// and is armed again only when the deadline moves earlier than the time it is
// armed for, or when it fires before the deadline. On a keep-alive
// connection the deadline only ever moves later, so a request costs no timer
// work at all; a timer armed and cancelled around every read and write cost
// more than the read itself.
//
// When the deadline passes, the socket closes: a pending read or write ends
// with `operation_aborted` and `timed_out()` says why; later ones fail at
// once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick::http {

class DeadlineStream {
 public:
  using clock = std::chrono::steady_clock;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit DeadlineStream(boost::asio::ip::tcp::socket socket);
  ~DeadlineStream();
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  void expires_after(clock::duration after) { expires_at(clock::now() + after); }
  void expires_at(clock::time_point deadline);
  void expires_never() noexcept { watch_->deadline = clock::time_point::max(); }
  // Whether the socket was closed because its deadline passed.
  bool timed_out() const noexcept { return watch_->timed_out; }

  // Closes the socket (pending operations end with `operation_aborted`) and
  // stops watching it.
  void close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  // Shared with the pending timer wait, which may run after the stream is
  // gone; `socket` is then null.
  struct Watch {
    explicit Watch(const executor_type& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket = nullptr;
    clock::time_point deadline = clock::time_point::max();
    clock::time_point armed = clock::time_point::max();
    std::uint64_t generation = 0;  // of the wait that counts; older ones are ignored
    bool timed_out = false;
  };

  static void arm(const std::shared_ptr<Watch>& watch, clock::time_point at);
  static void on_timer(const std::shared_ptr<Watch>& watch, std::uint64_t generation);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tarnwick::http
