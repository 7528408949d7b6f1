#pragma once
// The request pipeline: finds the route of a request that the connection
// hands up, answers 404 / 405 itself, and runs the route (see routes.hpp for
// the steps of an API route). A handler that throws is answered 500 in plain
// text and logged; the connection carries on. After a request that may have
// written, the route runs the write hooks the features registered in its
// Services (write_hooks.hpp).

#include <vector>

#include "api/routes.hpp"
#include "host/exchange.hpp"

namespace tarnwick::api {

class Pipeline final : public http::Application {
 public:
  Pipeline(std::vector<Route> routes, Services services);

  boost::asio::awaitable<http::AnyResponse> answer(http::Exchange& exchange) override;

  std::span<const Route> routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::vector<metrics::RouteLabel> route_labels_;  // each route's template, in the request metrics
  Services services_;
};

}  // namespace tarnwick::api
