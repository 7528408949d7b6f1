/*
 * Reads a delay and a duration from the environment and arms a one-shot timer on the last
 * io_context, whose handler sleeps and so holds up that context's thread; a missing comma or an
 * unparsable number arms nothing.
 */
#include "host/test_wedge.hpp"

#ifdef TARNWICK_TEST_HOOKS

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "host/decimal.hpp"

namespace tarnwick {

void install_test_wedge(http::IoThreads& threads) {
  const char* value = std::getenv("TARNWICK_TEST_WEDGE_THREAD");
  if (!value) return;
  const std::string_view text(value);
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return;
  const auto delay = decimal::parse<unsigned>(text.substr(0, comma));
  const auto duration = decimal::parse<unsigned>(text.substr(comma + 1));
  if (!delay || !duration) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(threads.context(threads.size() - 1),
                                                           std::chrono::milliseconds(*delay));
  // The handler keeps its own timer alive: without the captured pointer the timer would be
  // destroyed on return, which cancels the wait.
  timer->async_wait([timer, duration = *duration](const boost::system::error_code& ec) {
    if (!ec) std::this_thread::sleep_for(std::chrono::milliseconds(duration));
  });
}

}  // namespace tarnwick

#else

namespace tarnwick {

void install_test_wedge(http::IoThreads&) {}

}  // namespace tarnwick

#endif
