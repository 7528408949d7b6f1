#include <chrono>

#include <benchmark/benchmark.h>

#include "host/metrics.hpp"

namespace {

// What counting adds to one API request on the main listener: in flight up
// and down, the request's route, method, status and latency, and its envelope
// code. Compare with the few tens of microseconds of CPU the cheapest request
// costs; the two-thread run shows what sharing the counters between request
// threads adds.
void BM_count_one_request(benchmark::State& state) {
  static const tarnwick::metrics::RouteLabel route = tarnwick::metrics::route_label("/admin-api/admin/app/page");
  const auto latency = std::chrono::microseconds(250);
  for (auto _ : state) {
    tarnwick::metrics::request_started();
    tarnwick::metrics::api_code(0);
    tarnwick::metrics::request_finished(route, boost::beast::http::verb::get, 200, latency);
  }
}
BENCHMARK(BM_count_one_request)->Threads(1)->Threads(2);

// One scrape: every family rendered, the process's figures read from /proc.
void BM_render_metrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::metrics::render(nullptr));
}
BENCHMARK(BM_render_metrics);

}  // namespace
