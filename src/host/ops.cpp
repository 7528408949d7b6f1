/*
 * Answers the ops listener's requests by exact path, with the readiness probe as a separate
 * coroutine that the `/readyz` branch awaits. The probe returns its reason as a value, which
 * becomes the 503 body, while an empty optional becomes 200. The application holds a share of the
 * pool and its own list of checks, and hands the probe a reference to that list, which must stay
 * alive until the probe finishes.
 */
#include "host/ops.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/metrics.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::optional<std::string>> readiness(std::shared_ptr<pg::Pool> pool,
                                                      const std::vector<ReadinessCheck>& checks) {
  using namespace asio::experimental::awaitable_operators;
  if (!pool) co_return "database pool not open";
  // The statement's own deadline stops it at 1 s; the timer also bounds the
  // wait for a connection, which may otherwise take the acquire timeout.
  const pg::Params none;
  pg::QueryOptions options;
  options.deadline = std::chrono::steady_clock::now() + 1s;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
  auto query = pool->query("SELECT 1", none, options);
  // `as_tuple` delivers the timer's error code as a value, so cancelling the wait does not throw.
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever finishes first wins and the other is cancelled. A query that returns an error value
  // also counts as finished, so it is reported at once instead of after the full second. Index 0
  // is the query, 1 the timer.
  auto first = co_await (std::move(query) || std::move(wait));
  if (first.index() == 1) co_return "database did not answer within 1 s";
  if (const auto& result = std::get<0>(first); !result)
    co_return "database unavailable: " + std::string(pg::kind_name(result.error().kind));

  // Reached only once the database has answered; the first problem ends the loop, so later checks
  // do not run.
  for (const ReadinessCheck& check : checks)
    if (auto problem = check()) co_return problem;
  co_return std::nullopt;
}

OpsApplication::OpsApplication(std::shared_ptr<pg::Pool> pool, std::vector<ReadinessCheck> checks,
                               OpsDocument document)
    : pool_(std::move(pool)), checks_(std::move(checks)), document_(document) {}

asio::awaitable<AnyResponse> OpsApplication::answer(Exchange& exchange) {
  co_await exchange.read_body(BodyMode::skip);
  const Request& request = exchange.read_request().request;
  const unsigned version = request.version();
  const std::string_view target = request.target();
  // Without a "?", `find` gives `npos` and the whole target is kept; "/readyz?x=1" becomes
  // "/readyz".
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;
  if (!get) co_return AnyResponse{empty_response(bhttp::status::not_found, version)};

  if (path == "/livez") co_return AnyResponse{plain_text(bhttp::status::ok, "ok", version)};
  if (path == "/readyz") {
    auto reason = co_await readiness(pool_, checks_);
    if (!reason) co_return AnyResponse{plain_text(bhttp::status::ok, "ready", version)};
    co_return AnyResponse{plain_text(bhttp::status::service_unavailable, *reason, version)};
  }
  if (path == "/metrics") {
    // A null pool is passed on as null, so metrics still render before a database is open.
    Response answer = plain_text(bhttp::status::ok, metrics::render(pool_.get()), version);
    answer.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    co_return AnyResponse{std::move(answer)};
  }
  // An empty path turns the document off. The fixed paths above are matched first, so a document
  // cannot replace them.
  if (!document_.path.empty() && path == document_.path) {
    Response answer = plain_text(bhttp::status::ok, std::string(document_.json), version);
    answer.set(bhttp::field::content_type, "application/json");
    co_return AnyResponse{std::move(answer)};
  }
  co_return AnyResponse{empty_response(bhttp::status::not_found, version)};
}

}  // namespace tarnwick::http
