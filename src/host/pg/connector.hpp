#pragma once
// Connection set-up. libpq's set-up can block even in its "non-blocking"
// form: PQconnectStart reads ~/.pgpass, the service file and TLS files, and
// PQconnectPoll resolves host names with getaddrinfo. So set-up runs whole on
// the pool's connector threads (see Pool::Impl), never on a request thread,
// waiting on the socket with poll(2) up to a deadline.
//
// A URL naming several hosts (a primary and its standbys, behind
// target_session_attrs=read-write) is connected to host by host, each with
// its own deadline, so that a host that hangs instead of refusing costs one
// host's timeout and the next host is still tried.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/pg/libpq_handle.hpp"
#include "host/pg/multi_host.hpp"

namespace tarnwick::pg {

// Where and how to connect: the URL taken apart into libpq's keywords, with
// the session settings every connection starts with added to `options`,
// then split into one set per host.
struct ConnectTarget {
  std::vector<HostConninfo> hosts;   // in the URL's order; one for a one-host URL
  std::vector<std::string> secrets;  // the URL's user and password: kept out of error texts
  // One host's set-up time from the URL's connect_timeout; with several
  // hosts and none given, default_host_timeout.
  std::optional<std::chrono::milliseconds> host_timeout;
  // target_session_attrs=prefer-standby over several hosts: every host is
  // first tried as "standby", then as "any" (libpq's two passes).
  bool prefer_standby = false;
  // Whether a host of the list can stop being the one to use while another
  // takes over (a primary wanted: read-write or primary).
  bool wants_primary = false;
  // The host the last successful set-up reached: the next attempt starts
  // there, so that after a failover new connections do not first wait out
  // the old primary's timeout. Shared by copies of the target.
  std::shared_ptr<std::atomic<std::size_t>> first_host = std::make_shared<std::atomic<std::size_t>>(0);
};

// Each host's set-up time when the URL names several and sets no
// connect_timeout.
inline constexpr std::chrono::milliseconds default_host_timeout = std::chrono::seconds(2);

// Parses `url` (a PostgreSQL connection URL or key=value string) and adds
// statement_timeout (in milliseconds, 0 = none) to the connection's start-up
// options, so that it holds from the first statement without a round trip.
// A malformed URL is reported in libpq's words.
std::expected<ConnectTarget, Error> connect_target(const std::string& url, std::chrono::milliseconds statement_timeout);

// A connection and which of the target's hosts it reached.
struct Established {
  PgConnPtr conn;
  std::size_t host = 0;
};

// Connects (TLS as the target's sslmode asks) and returns the connection in
// non-blocking mode. Blocks the calling thread. The hosts are tried in turn,
// from the one that answered last, each given up after `timeout` (or the
// target's host_timeout when shorter), except inside a name lookup, which
// libpq does not let us interrupt.
std::expected<Established, Error> establish_blocking(const ConnectTarget& target, std::chrono::milliseconds timeout);

}  // namespace tarnwick::pg
