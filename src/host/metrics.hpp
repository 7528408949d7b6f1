#pragma once
// The process's counters for the ops listener's /metrics, and their
// exposition in the Prometheus text format 0.0.4.
//
// Counting is cheap enough for every request: relaxed atomic increments in
// fixed tables, no lock and no allocation. Labels that vary (route, method,
// status, envelope code) index pre-sized lock-free tables; route names are
// registered once when the route table is built. Features report through the
// small functions below; nothing here knows the features.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::metrics {

// A registered route template ("/admin-api/app/page", "/files", "/health");
// `other` stands for requests no route matched.
using RouteLabel = std::uint16_t;
inline constexpr RouteLabel other_route = 0;

// Registers `name` (once; later calls return the same label). Meant for
// start-up: it takes a lock. Past the table's size it returns `other_route`.
RouteLabel route_label(std::string_view name);

// The main listener's requests and connections.
void connection_opened();
void connection_closed();
void request_started();
// `status` 0: the request got no answer and is only no longer in flight.
void request_finished(RouteLabel route, boost::beast::http::verb method, unsigned status,
                      std::chrono::steady_clock::duration latency);
// The envelope `code` of an API answer.
void api_code(std::int32_t code);

// The database pool.
void pool_wait(std::chrono::steady_clock::duration waited);  // a caller got a connection
void statement_failed(std::size_t error_kind);                 // a pg::ErrorKind value

// Features.
void login_failed();
void login_blocked();
void upload_stored(std::uint64_t bytes);
void file_answered(unsigned status);  // an answer under /files, by status
void file_bytes_sent(std::uint64_t bytes);

// The whole exposition: every family above, the pool's gauges (when `pool`
// is given), the process's own figures from /proc/self, and build info.
std::string render(const pg::Pool* pool);

}  // namespace tarnwick::metrics
