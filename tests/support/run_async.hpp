#pragma once
// Running coroutines in tests: a fresh io_context served by several threads
// (as in the service, a coroutine may resume on any of them), stopped once
// the coroutine has finished.
//
// Beware of g++ 12: a lambda or a brace-initialised aggregate created inside
// a co_await expression is destroyed twice. Name such objects first:
//   auto body = [&](int) -> awaitable<void> { ... };
//   co_await run_concurrently(8, body);

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace tarnwick::testing {

// Runs the awaitable that `make(executor)` returns to completion on
// `threads` threads and returns its value; an exception escaping the
// coroutine is rethrown here. Background work still pending when the
// coroutine ends is abandoned with the io_context, so objects bound to it
// (a pool, say) must not outlive the call.
template <class Make>
auto run_async(Make&& make, unsigned threads = 2) {
  using Awaitable = std::invoke_result_t<Make&, boost::asio::any_io_executor>;
  using Value = typename Awaitable::value_type;
  boost::asio::io_context io(static_cast<int>(threads));
  std::future<Value> done = boost::asio::co_spawn(io, make(io.get_executor()), boost::asio::use_future);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  done.wait();
  io.stop();
  for (auto& worker : workers) worker.join();
  return done.get();
}

// Starts `body(0)` … `body(count - 1)` at once on the current executor and
// waits until all have finished; the first exception among them is rethrown.
inline boost::asio::awaitable<void> run_concurrently(int count,
                                                     std::function<boost::asio::awaitable<void>(int)> body) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> finished(
      executor, static_cast<std::size_t>(count));
  std::mutex mutex;
  std::exception_ptr first_failure;
  for (int i = 0; i < count; ++i) {
    boost::asio::co_spawn(executor, body(i), [&](std::exception_ptr failure) {
      if (failure) {
        std::lock_guard lock(mutex);
        if (!first_failure) first_failure = failure;
      }
      finished.try_send(boost::system::error_code{});
    });
  }
  for (int i = 0; i < count; ++i) co_await finished.async_receive(boost::asio::use_awaitable);
  if (first_failure) std::rethrow_exception(first_failure);
}

// Resumes after `duration`; cancelling the wait ends it early.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tarnwick::testing

// ASSERT_* cannot be used inside a coroutine (it expands to `return`): this
// records the failure and leaves the coroutine.
#define CO_ASSERT_TRUE(condition)                  \
  do {                                             \
    if (!(condition)) {                            \
      ADD_FAILURE() << "Expected true: " #condition; \
      co_return;                                   \
    }                                              \
  } while (false)
