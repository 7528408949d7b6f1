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
//
// Answers also have a floor on their pace (see set_write_floor): from the
// first write of an answer until the client has taken all that was written,
// it must take at least `bytes` in every `window`, or the connection is
// reset, dropping what the kernel still holds for it. The pace is measured
// by what the client acknowledges, not by what the kernel accepts: a send
// buffer of megabytes would otherwise hide a stalled reader for minutes,
// and keep holding its bytes after a plain close. For the same reason a
// read's deadline (the wait for the next request, or for the client to
// close) that passes while the client is still taking an answer at the
// floor pace closes the connection only once it has taken all.

#include <algorithm>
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
  // Whether the socket was closed because its deadline passed (or the
  // client took an answer too slowly).
  bool timed_out() const noexcept { return watch_->timed_out; }

  // The floor on the pace of answers on this connection; `bytes` 0 (the
  // default) sets none.
  void set_write_floor(std::uint64_t bytes, clock::duration window) noexcept;
  // Before a write of an answer: the write may go `idle` without progress,
  // and the answer's pace is watched from now on if it is not yet.
  void expires_for_write(clock::duration idle);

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
    // The pace of answers: off while `pace_check` is max.
    std::uint64_t floor_bytes = 0;
    clock::duration floor_window{};
    clock::time_point pace_check = clock::time_point::max();
    std::uint64_t acknowledged = 0;  // by the client when the window began
    bool write_deadline = false;     // `deadline` is a write's (see on_timer)
  };

  // The time the timer must next look.
  static clock::time_point next_look(const Watch& watch) { return std::min(watch.deadline, watch.pace_check); }
  static void arm(const std::shared_ptr<Watch>& watch, clock::time_point at);
  static void on_timer(const std::shared_ptr<Watch>& watch, std::uint64_t generation);
  // At the end of a window: false when the client took less than the floor.
  static bool pace_kept(Watch& watch, clock::time_point now);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tarnwick::http
