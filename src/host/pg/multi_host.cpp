/*
 * Turns one parsed set of libpq keywords into a separate set per host, and reads the connect
 * timeout from the same set. Both jobs look keywords up through a shared linear search. Splitting
 * cuts the host, hostaddr and port lists at commas, checks that their lengths agree, and only then
 * builds the per-host copies, since the copying indexes the lists by host position.
 */
#include "host/pg/multi_host.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace tarnwick::pg {

// Relies on keywords and values being parallel. The first match wins, and the pointer refers into
// this object, so it must not outlive it or a change to values.
const std::string* Conninfo::find(std::string_view keyword) const {
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i] == keyword) return &values[i];
  }
  return nullptr;
}

namespace {

// libpq's own split: on every comma, empty entries kept (an empty host is
// the default socket, an empty port the default port).
std::vector<std::string> split_commas(const std::string* value) {
  std::vector<std::string> parts;
  // An absent keyword gives no entries, while a present but empty one gives a single empty entry;
  // split_hosts tells the two apart by empty().
  if (value == nullptr) return parts;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    parts.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return parts;
}

}  // namespace

std::expected<std::vector<HostConninfo>, std::string> split_hosts(const Conninfo& all) {
  const auto hosts = split_commas(all.find("host"));
  const auto addrs = split_commas(all.find("hostaddr"));
  const auto ports = split_commas(all.find("port"));
  // Ports do not add hosts: two ports with no host leave count at 1 and are refused below.
  const std::size_t count = std::max({hosts.size(), addrs.size(), std::size_t{1}});
  if (!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) {
    return std::unexpected("could not match " + std::to_string(hosts.size()) + " host names to " +
                           std::to_string(addrs.size()) + " hostaddr values");
  }
  if (ports.size() > 1 && ports.size() != count) {
    return std::unexpected("could not match " + std::to_string(ports.size()) + " port numbers to " +
                           std::to_string(count) + " hosts");
  }
  const std::string* port_text = all.find("port");
  if (count == 1) {
    HostConninfo one{all, ""};
    one.label = (hosts.empty() || hosts[0].empty() ? (addrs.empty() ? std::string() : addrs[0]) : hosts[0]);
    if (port_text) one.label += ":" + *port_text;
    return std::vector<HostConninfo>{std::move(one)};
  }

  std::vector<HostConninfo> split;
  split.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    HostConninfo host;
    // A single port serves every host: "a,b" with port 5433 gives a:5433 and b:5433.
    const std::string* port = ports.empty() ? nullptr : &ports[ports.size() == 1 ? 0 : i];
    for (std::size_t k = 0; k < all.keywords.size(); ++k) {
      const std::string& keyword = all.keywords[k];
      const std::string* value = &all.values[k];
      // Meeting the keyword here means its list is not empty, and the checks above make it count
      // entries long, so i stays in range.
      if (keyword == "host") value = &hosts[i];
      if (keyword == "hostaddr") value = &addrs[i];
      if (keyword == "port") value = port;
      // An empty entry means libpq's default, as an absent keyword does.
      if (value == nullptr || ((keyword == "host" || keyword == "hostaddr" || keyword == "port") && value->empty()))
        continue;
      host.conninfo.keywords.push_back(keyword);
      host.conninfo.values.push_back(*value);
    }
    host.label = !hosts.empty() && !hosts[i].empty() ? hosts[i] : !addrs.empty() ? addrs[i] : std::string();
    if (port && !port->empty()) host.label += ":" + *port;
    split.push_back(std::move(host));
  }
  return split;
}

std::optional<std::chrono::seconds> url_connect_timeout(const Conninfo& all) {
  const std::string* text = all.find("connect_timeout");
  if (text == nullptr) return std::nullopt;
  long seconds = 0;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, seconds);
  // The whole text must be a number in range: "10" is accepted, while "10s" stops early and gives
  // nullopt.
  if (ec != std::errc() || stop != end || seconds <= 0) return std::nullopt;
  return std::chrono::seconds(std::max(seconds, 2L));
}

}  // namespace tarnwick::pg
