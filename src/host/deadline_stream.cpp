#include "host/deadline_stream.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

DeadlineStream::DeadlineStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_.get_executor())) {
  watch_->socket = &socket_;
}

DeadlineStream::~DeadlineStream() {
  watch_->socket = nullptr;
  watch_->timer.cancel();
}

void DeadlineStream::expires_at(clock::time_point deadline) {
  watch_->deadline = deadline;
  if (deadline < watch_->armed) arm(watch_, deadline);
}

void DeadlineStream::close() {
  error_code ignored;
  socket_.close(ignored);
  watch_->deadline = clock::time_point::max();
  watch_->armed = clock::time_point::max();
  ++watch_->generation;
  watch_->timer.cancel();
}

void DeadlineStream::arm(const std::shared_ptr<Watch>& watch, clock::time_point at) {
  watch->armed = at;
  const std::uint64_t generation = ++watch->generation;
  // Replaces the wait before, if any: that one ends as aborted, or, if it
  // had already fired, is ignored for its generation.
  watch->timer.expires_at(at);
  watch->timer.async_wait([watch, generation](const error_code& ec) {
    if (!ec) on_timer(watch, generation);
  });
}

void DeadlineStream::on_timer(const std::shared_ptr<Watch>& watch, std::uint64_t generation) {
  if (generation != watch->generation || watch->socket == nullptr) return;
  watch->armed = clock::time_point::max();
  if (watch->deadline == clock::time_point::max()) return;
  if (clock::now() < watch->deadline) {
    // The deadline moved on since the wait began.
    arm(watch, watch->deadline);
    return;
  }
  watch->timed_out = true;
  error_code ignored;
  watch->socket->close(ignored);
}

}  // namespace tarnwick::http
