#pragma once
// Connection set-up. libpq's set-up can block even in its "non-blocking"
// form: PQconnectStart reads ~/.pgpass, the service file and TLS files, and
// PQconnectPoll resolves host names with getaddrinfo. So set-up runs whole on
// the pool's connector threads (see Pool::Impl), never on a request thread,
// waiting on the socket with poll(2) up to a deadline.

#include <chrono>
#include <expected>
#include <string>

#include "host/pg/libpq_handle.hpp"

namespace tarnwick::pg {

// Connects to `url` (a PostgreSQL connection URL or key=value string; TLS
// as its sslmode asks) and returns the connection in non-blocking mode.
// Blocks the calling thread; gives up at `deadline`, except inside a name
// lookup, which libpq does not let us interrupt.
std::expected<PgConnPtr, Error> establish_blocking(const std::string& url,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick::pg
