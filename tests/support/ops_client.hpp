#pragma once
// Helpers for tests of the ops listener: a service process with OPS_BIND,
// and reading a Prometheus exposition.

#include <map>
#include <string>

#include "support/process.hpp"

namespace tarnwick::testing {

// The environment of a service on `database_url` with the main listener on
// `port` and, when `ops_port` is not 0, the ops listener on `ops_port`.
std::map<std::string, std::string> ops_environment(const std::string& database_url, unsigned short port,
                                                   unsigned short ops_port);

// Sample lines of an exposition, by series text ("name{labels}"), e.g.
// tarnwick_http_requests_total{route="/health",method="GET",status="200"}.
std::map<std::string, double> parse_exposition(const std::string& text);

// The TCP sockets process `pid` listens on.
std::size_t listening_sockets(pid_t pid);

}  // namespace tarnwick::testing
