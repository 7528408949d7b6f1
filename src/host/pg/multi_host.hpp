#pragma once
// A connection URL that names several hosts ("postgresql://a:5432,b:5432/db"
// or "host=a,b port=5432,5433") taken apart into one set of libpq keywords
// per host. libpq would walk such a list itself, but under PQconnectPoll it
// gives the whole walk one deadline (ours) and ignores connect_timeout, so a
// host that accepts connections and then never answers (a hung server, a
// partition) used up the whole attempt and the next host was never tried.
// Connecting to each host on its own gives each its own deadline.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::pg {

// libpq's keywords and values for one connection.
struct Conninfo {
  std::vector<std::string> keywords;
  std::vector<std::string> values;

  const std::string* find(std::string_view keyword) const;
};

// One host of the list: every keyword of the URL as given (TLS, options,
// target_session_attrs...), with host, hostaddr and port narrowed to this
// host's entries.
struct HostConninfo {
  Conninfo conninfo;
  std::string label;  // "host:port" as the URL names it, for error texts
};

// The hosts of `all` in the URL's order; one entry, unchanged, when it names
// one host (or none: the default). Lists that do not pair up (3 hosts and 2
// ports) are refused in libpq's words.
std::expected<std::vector<HostConninfo>, std::string> split_hosts(const Conninfo& all);

// The URL's connect_timeout as libpq reads it: whole seconds, 1 counting
// as 2; nullopt when absent, not a number, or 0 or less (no limit).
std::optional<std::chrono::seconds> url_connect_timeout(const Conninfo& all);

}  // namespace tarnwick::pg
