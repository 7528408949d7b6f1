/*
 * Matches a request's path and method to a row of the route table, then hands the exchange to that
 * row's runner, which produces the answer. Metric labels are built once, at construction, in a
 * vector parallel to the table, so the two must keep the same order and length.
 */
#include "api/pipeline.hpp"

#include <exception>

#include "host/logging.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::api {

Pipeline::Pipeline(std::vector<Route> routes, Services services)
    : routes_(std::move(routes)), services_(std::move(services)) {
  route_labels_.reserve(routes_.size());
  // A mount's path is already whole; an API row "/x" is labelled from "/admin-api/x".
  for (const Route& route : routes_)
    route_labels_.push_back(metrics::route_label(route.mount ? std::string(route.path)
                                                             : std::string(api_prefix) + std::string(route.path)));
}

boost::asio::awaitable<http::AnyResponse> Pipeline::answer(http::Exchange& exchange) {
  using http::bhttp::status;
  const http::RequestHead& head = exchange.head();
  const std::string_view target = head.target();
  // Without a '?', find gives npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  const unsigned version = head.version();

  const RouteMatch match = match_route(routes_, path, head.method());
  if (!match.route) {
    if (!match.path_known) co_return http::AnyResponse{http::empty_response(status::not_found, version)};
    http::Response refused = http::empty_response(status::method_not_allowed, version);
    refused.set(http::bhttp::field::allow, match.allow);
    co_return http::AnyResponse{std::move(refused)};
  }

  // The subtraction yields the row's index, which requires match.route to point into routes_.
  exchange.set_route_label(route_labels_[static_cast<std::size_t>(match.route - routes_.data())]);
  // The database share of the caller is chosen once the route knows who
  // calls; until then (and for mounts) the request draws on the whole pool.
  pg::set_request_share(pg::Share::full);
  try {
    // Awaited inside the try, so that an exception thrown while the runner is suspended and
    // resumed still lands in the catch below.
    co_return co_await match.route->run(*match.route, exchange, services_);
  } catch (const std::exception& failure) {
    log::error("handler failed", {{"error", failure.what()}});
  }
  co_return http::AnyResponse{http::plain_text(status::internal_server_error, "internal error", version)};
}

}  // namespace tarnwick::api
