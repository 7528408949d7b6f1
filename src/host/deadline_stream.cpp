#include "host/deadline_stream.hpp"

#include "host/send_progress.hpp"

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
  watch_->write_deadline = false;
  if (deadline < watch_->armed) arm(watch_, deadline);
}

void DeadlineStream::set_write_floor(std::uint64_t bytes, clock::duration window) noexcept {
  watch_->floor_bytes = bytes;
  watch_->floor_window = window;
}

void DeadlineStream::expires_for_write(clock::duration idle) {
  Watch& watch = *watch_;
  const auto now = clock::now();
  watch.deadline = now + idle;
  watch.write_deadline = true;
  if (watch.floor_bytes > 0 && watch.pace_check == clock::time_point::max()) {
    if (const auto progress = send_progress(socket_.native_handle())) {
      watch.acknowledged = progress->acknowledged;
      watch.pace_check = now + watch.floor_window;
    }
  }
  if (next_look(watch) < watch.armed) arm(watch_, next_look(watch));
}

bool DeadlineStream::pace_kept(Watch& watch, clock::time_point now) {
  const auto progress = send_progress(watch.socket->native_handle());
  // A socket that cannot tell is not judged.
  if (!progress) {
    watch.pace_check = clock::time_point::max();
    return true;
  }
  const std::uint64_t taken = progress->acknowledged - watch.acknowledged;
  if (taken < watch.floor_bytes && progress->queued > 0) return false;
  // Everything written has been taken: the pace is watched again from the
  // next answer's first write.
  watch.pace_check = progress->queued == 0 ? clock::time_point::max() : now + watch.floor_window;
  watch.acknowledged = progress->acknowledged;
  return true;
}

void DeadlineStream::close() {
  error_code ignored;
  socket_.close(ignored);
  watch_->deadline = clock::time_point::max();
  watch_->pace_check = clock::time_point::max();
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
  const auto now = clock::now();
  // A client that does not take an answer (too slowly, or not at all
  // within a write's time) is reset, so that the kernel drops the bytes it
  // still holds for it rather than trickling them out after the close.
  const auto cut = [&watch](bool reset) {
    watch->timed_out = true;
    error_code ignored;
    if (reset) watch->socket->set_option(asio::socket_base::linger(true, 0), ignored);
    watch->socket->close(ignored);
  };
  if (now >= watch->pace_check && !pace_kept(*watch, now)) {
    cut(true);
    return;
  }
  if (now >= watch->deadline) {
    // A wait that ends (for the next request, or for the client to close)
    // does not cut an answer the client is still taking at the floor pace:
    // the connection closes once it has all, or when the pace fails. One
    // the client has taken whole already is no reason to wait.
    if (!watch->write_deadline && watch->pace_check != clock::time_point::max()) {
      const auto progress = send_progress(watch->socket->native_handle());
      if (progress && progress->queued > 0) {
        arm(watch, watch->pace_check);
        return;
      }
    }
    cut(watch->write_deadline);
    return;
  }
  // The deadline moved on since the wait began, or the pace is watched.
  if (next_look(*watch) != clock::time_point::max()) arm(watch, next_look(*watch));
}

}  // namespace tarnwick::http
