#include "api/in_doubt.hpp"

#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logging.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::api {

namespace {

using Clock = std::chrono::steady_clock;

// Between tries: long enough not to hammer a server that is starting, short
// enough to catch it soon after it accepts connections again.
constexpr std::chrono::milliseconds retry_pause{100};

std::string_view outcome_name(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::found: return "found";
    case WriteOutcome::absent: return "absent";
    case WriteOutcome::unknown: return "unknown";
  }
  return "unknown";
}

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<WriteOutcome> resolve_in_doubt(const std::shared_ptr<pg::Pool>& pool,
                                                      std::string_view lookup_sql, std::int64_t id,
                                                      std::string_view what, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  const pg::Params lookup_params = pg::params(id);
  WriteOutcome outcome = WriteOutcome::unknown;
  std::string last_error;
  for (;;) {
    // Each try borrows a connection of its own: the one that broke is gone,
    // and an idle one is checked before it is lent.
    pg::QueryOptions options;
    options.deadline = deadline;
    auto found = co_await pool->query(lookup_sql, lookup_params, options);
    if (found) {
      outcome = found->rows() > 0 ? WriteOutcome::found : WriteOutcome::absent;
      break;
    }
    last_error = found.error().debug();
    if (found.error().kind == pg::ErrorKind::pool_closed) break;
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) break;
    const auto now = Clock::now();
    if (now + retry_pause >= deadline) break;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, retry_pause);
    boost::system::error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (ignored) break;
  }
  if (outcome == WriteOutcome::unknown) {
    log::warn("write outcome stays unknown",
              {{"row", std::string(what)}, {"id", std::to_string(id)}, {"e", last_error}});
  } else {
    log::warn("write outcome was in doubt",
              {{"row", std::string(what)}, {"id", std::to_string(id)}, {"outcome", std::string(outcome_name(outcome))}});
  }
  co_return outcome;
}

}  // namespace tarnwick::api
