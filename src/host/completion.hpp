#pragma once
// The completion tokens of the coroutine code. An awaited operation either
// yields its results with the error first (`as_result`), or leaves its error
// in a named error_code (`use_ec(ec)`); neither throws.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, as_result);
//   co_await timer.async_wait(use_ec(ec));

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

inline auto use_ec(boost::system::error_code& ec) { return boost::asio::redirect_error(boost::asio::use_awaitable, ec); }

}  // namespace tarnwick
