#include "host/request_trace.hpp"

#include "host/logging.hpp"

namespace tarnwick::http {

namespace {

std::string version_text(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

std::string latency_text(std::chrono::steady_clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
}

}  // namespace

RequestTrace::RequestTrace(const bhttp::request_header<>& header) : start_(std::chrono::steady_clock::now()) {
  if (!log::enabled(log::Level::error, log::http_target)) return;
  method_ = std::string(header.method_string());
  uri_ = std::string(header.target());
  version_ = version_text(header.version());
  log::write(log::Level::debug, log::http_target, "started processing request",
             {{"method", method_}, {"uri", uri_}, {"version", version_}});
}

void RequestTrace::finish(unsigned status) {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  log::write(log::Level::debug, log::http_target, "finished processing request",
             {{"method", method_}, {"uri", uri_}, {"status", std::to_string(status)}, {"latency", latency_text(elapsed)}});
  if (status >= 500)
    log::write(log::Level::error, log::http_target, "response failed",
               {{"method", method_}, {"uri", uri_}, {"classification", "Status code: " + std::to_string(status)},
                {"latency", latency_text(elapsed)}});
}

}  // namespace tarnwick::http
