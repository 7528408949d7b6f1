#pragma once
// Request tracing: debug events when a request starts and when its answer is
// sent, an error event for 5xx answers. With the default filter only the
// error events are written, so nothing is copied unless an event is.

#include <chrono>

#include "host/http_types.hpp"

namespace tarnwick::http {

class RequestTrace {
 public:
  explicit RequestTrace(const bhttp::request_header<>& header);
  void finish(unsigned status, const bhttp::request_header<>& header);

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tarnwick::http
