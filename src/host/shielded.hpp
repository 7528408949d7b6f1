#pragma once
// Work that must run to its end once begun, whatever happens to the request
// that began it: the record that goes with a file just written, the clean-up
// after a failed step. A client that leaves cancels what its request awaits
// (Exchange::while_client_present); shielded work is not reached by that
// cancellation. It is bounded by a deadline of its own instead, after which
// it is cancelled (its statements then fail as cancelled).

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace shielded_detail {

// The signal that alone may cancel the shielded coroutine, and the timer that
// emits it at the deadline.
struct Guard {
  explicit Guard(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::cancellation_signal signal;
  boost::asio::steady_timer timer;
};

// Wraps the result so that co_spawn's completion has a value to pass with an
// exception (never thrown by the work of this service, but possible).
template <class T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

}  // namespace shielded_detail

// Runs `work` as a coroutine of its own on the caller's executor (so on the
// caller's thread, where the caller's pool shard lives) and waits for it to
// end. Cancelling the caller meanwhile does not reach `work`; passing
// `deadline` cancels it. The caller resumes only when `work` has ended, so
// `work` may refer to the caller's locals.
template <class T>
boost::asio::awaitable<T> run_shielded(boost::asio::awaitable<T> work, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A caller cancelled already must still see the work through.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  auto guard = std::make_shared<shielded_detail::Guard>(executor);
  guard->timer.expires_at(deadline);
  guard->timer.async_wait([weak = std::weak_ptr<shielded_detail::Guard>(guard)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto alive = weak.lock()) alive->signal.emit(asio::cancellation_type::terminal);
  });
  auto token = asio::bind_cancellation_slot(guard->signal.slot(), asio::use_awaitable);
  auto body = shielded_detail::wrapped(std::move(work));
  std::optional<T> result = co_await asio::co_spawn(executor, std::move(body), std::move(token));
  guard->timer.cancel();

  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return std::move(*result);
}

}  // namespace tarnwick
