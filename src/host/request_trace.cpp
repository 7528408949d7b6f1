/*
 * Times one request and logs its start and its end. The constructor takes the start time and
 * finish() measures the latency from it, choosing the events by status: one info event for a
 * client that left, otherwise a debug event, joined by an error event from 500 up. Levels are
 * tested before any field is built, so a filtered request costs no string copies.
 */
#include "host/request_trace.hpp"

#include "host/logging.hpp"

namespace tarnwick::http {

namespace {

// The version is major times ten plus minor, so 11 gives HTTP/1.1.
std::string version_text(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// Fractions are cut off, not rounded: 1.9 ms reads "1 ms".
std::string latency_text(std::chrono::steady_clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
}

}  // namespace

// The clock is read before the level test, since finish() may need the start time even with debug
// off.
RequestTrace::RequestTrace(const bhttp::request_header<>& header) : start_(std::chrono::steady_clock::now()) {
  if (!log::enabled(log::Level::debug, log::http_target)) return;
  log::write(log::Level::debug, log::http_target, "started processing request",
             {{"method", std::string(header.method_string())},
              {"uri", std::string(header.target())},
              {"version", version_text(header.version())}});
}

void RequestTrace::finish(unsigned status, const bhttp::request_header<>& header) {
  if (status == client_left_status) {
    // Not a failure of the server: one info line, nothing of the request
    // beyond its method and path.
    if (!log::enabled(log::Level::info, log::http_target)) return;
    // Without a '?' find() returns npos and substr() keeps the whole target.
    const std::string_view target = header.target();
    log::write(log::Level::info, log::http_target, "client left before the answer",
               {{"method", std::string(header.method_string())},
                {"uri", std::string(target.substr(0, target.find('?')))},
                {"status", std::to_string(status)},
                {"latency", latency_text(std::chrono::steady_clock::now() - start_)}});
    return;
  }
  const bool failed = status >= 500;
  // With debug off, a 200 returns here, while a 503 goes on if error is enabled.
  if (!(failed && log::enabled(log::Level::error, log::http_target)) &&
      !log::enabled(log::Level::debug, log::http_target))
    return;
  // Computed once so that both events show the same latency.
  const auto latency = latency_text(std::chrono::steady_clock::now() - start_);
  log::write(log::Level::debug, log::http_target, "finished processing request",
             {{"method", std::string(header.method_string())},
              {"uri", std::string(header.target())},
              {"status", std::to_string(status)},
              {"latency", latency}});
  if (failed)
    log::write(log::Level::error, log::http_target, "response failed",
               {{"method", std::string(header.method_string())},
                {"uri", std::string(header.target())},
                {"classification", "Status code: " + std::to_string(status)},
                {"latency", latency}});
}

}  // namespace tarnwick::http
