#pragma once
// Request tracing: debug events when a request starts and when its answer is
// sent, an error event for 5xx answers, and an info event for a request whose
// client left before its answer (status 499). With the default filter only
// the error and info events are written, so nothing is copied unless an
// event is.

#include <chrono>

#include "host/http_types.hpp"

namespace tarnwick::http {

// The status logged for a request whose client went away before its answer.
inline constexpr unsigned client_left_status = 499;

class RequestTrace {
 public:
  explicit RequestTrace(const bhttp::request_header<>& header);
  void finish(unsigned status, const bhttp::request_header<>& header);

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tarnwick::http
