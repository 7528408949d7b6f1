#pragma once
// Connection set-up. libpq's set-up can block even in its "non-blocking"
// form: PQconnectStart reads ~/.pgpass, the service file and TLS files, and
// PQconnectPoll resolves host names with getaddrinfo. So set-up runs whole on
// the pool's connector threads (see Pool::Impl), never on a request thread,
// waiting on the socket with poll(2) up to a deadline.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "host/pg/libpq_handle.hpp"

namespace tarnwick::pg {

// Where and how to connect: the URL taken apart into libpq's keywords, with
// the session settings every connection starts with added to `options`.
struct ConnectTarget {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::vector<std::string> secrets;  // the URL's user and password: kept out of error texts
};

// Parses `url` (a PostgreSQL connection URL or key=value string) and adds
// statement_timeout (in milliseconds, 0 = none) to the connection's start-up
// options, so that it holds from the first statement without a round trip.
// A malformed URL is reported in libpq's words.
std::expected<ConnectTarget, Error> connect_target(const std::string& url, std::chrono::milliseconds statement_timeout);

// Connects (TLS as the target's sslmode asks) and returns the connection in
// non-blocking mode. Blocks the calling thread; gives up at `deadline`,
// except inside a name lookup, which libpq does not let us interrupt.
std::expected<PgConnPtr, Error> establish_blocking(const ConnectTarget& target,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick::pg
