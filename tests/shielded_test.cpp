// Shielded work: cancelling the coroutine that awaits it does not reach it,
// and the caller still waits for its end; its own deadline does cancel it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/completion.hpp"
#include "host/shielded.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits `wait` on a timer; the error the wait ended with.
asio::awaitable<boost::system::error_code> timed_work(Clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(use_ec(ec));
  co_return ec;
}

struct Outcome {
  std::optional<boost::system::error_code> work;   // how the work's wait ended
  bool caller_cancelled = false;                   // the caller's own state said so
};

asio::awaitable<void> caller(Clock::duration wait, Clock::time_point deadline, Outcome& outcome) {
  auto work = timed_work(wait);
  outcome.work = co_await run_shielded(std::move(work), deadline);
  const auto state = co_await asio::this_coro::cancellation_state;
  outcome.caller_cancelled = state.cancelled() != asio::cancellation_type::none;
}

// Runs caller(), its cancellation emitted after `cancel_after` if given.
Outcome run(Clock::duration wait, Clock::time_point deadline, std::optional<Clock::duration> cancel_after) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome outcome;
  asio::co_spawn(io, caller(wait, deadline, outcome), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::steady_timer cancel(io);
  if (cancel_after) {
    cancel.expires_after(*cancel_after);
    cancel.async_wait([&signal](const boost::system::error_code&) { signal.emit(asio::cancellation_type::terminal); });
  }
  io.run();
  return outcome;
}

TEST(Shielded, CallerCancellationDoesNotReachTheWork) {
  const Outcome outcome = run(100ms, Clock::now() + 60s, 10ms);
  ASSERT_TRUE(outcome.work);
  EXPECT_FALSE(*outcome.work) << outcome.work->message();  // the wait ran its course
  EXPECT_TRUE(outcome.caller_cancelled);                   // the caller did hear of it
}

TEST(Shielded, TheDeadlineCancelsTheWork) {
  // Without the deadline the work would wait a minute.
  const Outcome outcome = run(60s, Clock::now() + 50ms, std::nullopt);
  ASSERT_TRUE(outcome.work);
  EXPECT_EQ(*outcome.work, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tarnwick
