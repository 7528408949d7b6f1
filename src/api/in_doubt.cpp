#include "api/in_doubt.hpp"

#include <expected>
#include <string>
#include <utility>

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

// Whether a server process is still there (a restarted server has new ones;
// a number reused by one of them only makes the look-up wait).
constexpr std::string_view backend_alive_sql = "SELECT EXISTS(SELECT 1 FROM pg_stat_activity WHERE pid=$1)";

std::string_view outcome_name(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::found: return "found";
    case WriteOutcome::absent: return "absent";
    case WriteOutcome::unknown: return "unknown";
  }
  return "unknown";
}

struct NotSettled {
  std::string text;
  bool pool_closed = false;
};

NotSettled not_settled(const pg::Error& error) {
  return {error.debug(), error.kind == pg::ErrorKind::pool_closed};
}

// One look-up. A row that is there settles it. One that is not settles it
// only when the writing process is known to have ended, and is then looked
// up once more: its transaction may have committed just before it ended.
boost::asio::awaitable<std::expected<WriteOutcome, NotSettled>> one_try(pg::Pool& pool, std::string_view lookup_sql,
                                                                        const pg::Params& lookup_params,
                                                                        const pg::Params& backend_params,
                                                                        bool writer_known, pg::QueryOptions options) {
  auto found = co_await pool.query(lookup_sql, lookup_params, options);
  if (!found) co_return std::unexpected(not_settled(found.error()));
  if (found->rows() > 0) co_return WriteOutcome::found;
  if (!writer_known) co_return WriteOutcome::absent;
  auto alive = co_await pool.query(backend_alive_sql, backend_params, options);
  if (!alive) co_return std::unexpected(not_settled(alive.error()));
  const auto still_running = alive->boolean(0, 0);
  if (!still_running) co_return std::unexpected(NotSettled{still_running.error()});
  if (*still_running) co_return std::unexpected(NotSettled{"the writing server process is still running"});
  auto again = co_await pool.query(lookup_sql, lookup_params, options);
  if (!again) co_return std::unexpected(not_settled(again.error()));
  co_return again->rows() > 0 ? WriteOutcome::found : WriteOutcome::absent;
}

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<WriteOutcome> resolve_in_doubt(const std::shared_ptr<pg::Pool>& pool,
                                                      std::string_view lookup_sql, std::int64_t id,
                                                      std::string_view what, const pg::Error& failure,
                                                      std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  const pg::Params lookup_params = pg::params(id);
  const pg::Params backend_params = pg::params(failure.backend_pid);
  WriteOutcome outcome = WriteOutcome::unknown;
  std::string last_error;
  for (;;) {
    // Each try borrows a connection of its own: the one that broke is gone,
    // and an idle one is checked before it is lent.
    pg::QueryOptions options;
    options.deadline = deadline;
    auto settled = co_await one_try(*pool, lookup_sql, lookup_params, backend_params, failure.backend_pid != 0,
                                    options);
    if (settled) {
      outcome = *settled;
      break;
    }
    last_error = std::move(settled.error().text);
    if (settled.error().pool_closed) break;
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
