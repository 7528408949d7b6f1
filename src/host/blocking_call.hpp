#pragma once
// Running a blocking call (file-system work, hashing a large upload) on the
// executor meant for it, so request threads never block, and resuming the
// awaiting coroutine on its own executor with the result.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// `call` is taken by reference and copied into the work item: g++ 12 can
// mishandle a temporary lambda with captures that lives across a co_await, so
// callers pass a named one.
template <typename Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> run_blocking(const boost::asio::any_io_executor& executor,
                                                                 Call& call) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<Call&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, asio::any_io_executor executor, Call call) {
        auto back = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(executor, [handler = std::move(handler), back = std::move(back), call = std::move(call)]() mutable {
          auto result = call();
          auto resume_on = back.get_executor();
          asio::dispatch(resume_on, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          back.reset();
        });
      },
      asio::use_awaitable, executor, call);
}

}  // namespace tarnwick
