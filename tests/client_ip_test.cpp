// Which address a request comes from and whether the allowlist admits it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/client_ip.hpp"
#include "host/ip_address_text.hpp"
#include "host/settings.hpp"

namespace tarnwick {
namespace {

namespace ip = boost::asio::ip;

// Tables of literal cases check how a request's address is worked out and how that address is
// matched against the allowlist. Peer text and header pairs go into request_client_ip; allowlist
// text goes through load_ip_allowlist and the resulting networks into allowlist_admits, and one
// test chains the two. The remaining tests pin the text parsers and the loopback rule on their
// own. Expected addresses are parsed as well, so values are compared rather than spellings.
ip::tcp::endpoint endpoint(const char* address, unsigned short port = 40000) {
  return ip::tcp::endpoint(ip::make_address(address), port);
}

struct ClientIpCase {
  const char* name;
  const char* peer;
  // Pairs in a vector keep repeated names, which the case with two X-Forwarded-For headers depends
  // on.
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  const char* expected;
};

TEST(RequestClientIp, ForwardingHeadersAreBelievedOnlyFromLoopback) {
  // Ports are dropped from an accepted item, but 65536 is one past the largest port and spoils the
  // whole item. The trailing x in "2001:db8::9:443x" matters: without it, 443 would read as the
  // last group of a valid IPv6 address.
  const std::vector<ClientIpCase> cases = {
      {"remote peer, no headers", "192.0.2.9", {}, "192.0.2.9"},
      {"remote peer's forwarded header ignored", "192.0.2.9", {{"X-Forwarded-For", "10.0.0.1"}}, "192.0.2.9"},
      {"remote peer's real-ip ignored", "192.0.2.9", {{"X-Real-IP", "10.0.0.1"}}, "192.0.2.9"},
      {"mapped loopback is not loopback", "::ffff:127.0.0.1", {{"X-Forwarded-For", "10.0.0.1"}},
       "::ffff:127.0.0.1"},
      {"local peer, no headers", "127.0.0.1", {}, "127.0.0.1"},
      {"whole 127/8 is loopback", "127.8.9.10", {{"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4"},
      {"ipv6 loopback peer", "::1", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5"},
      {"first item of the list", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"blanks around the item", "127.0.0.1", {{"X-Forwarded-For", " \t203.0.113.7 \t,10.0.0.1"}}, "203.0.113.7"},
      {"ipv4 with port", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7:5555"}}, "203.0.113.7"},
      {"bracketed ipv6 with port", "127.0.0.1", {{"X-Forwarded-For", "[2001:db8::9]:443"}}, "2001:db8::9"},
      {"ipv4-mapped stays ipv6", "127.0.0.1", {{"X-Forwarded-For", "::ffff:10.1.2.3"}}, "::ffff:10.1.2.3"},
      {"unparsable first item is not retried with the second", "127.0.0.1",
       {{"X-Forwarded-For", "unknown, 10.0.0.1"}}, "127.0.0.1"},
      {"not an address falls to real-ip", "127.0.0.1",
       {{"X-Forwarded-For", "proxy.internal"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"empty forwarded header falls to real-ip", "127.0.0.1",
       {{"X-Forwarded-For", ""}, {"X-Real-IP", " 198.51.100.2 "}}, "198.51.100.2"},
      {"non-ascii forwarded header falls to real-ip", "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7 \xc3\xa9"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"control character makes the header unusable", "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7\x01"}}, "127.0.0.1"},
      {"forwarded wins over real-ip", "127.0.0.1",
       {{"X-Real-IP", "198.51.100.2"}, {"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"only the first forwarded header counts", "127.0.0.1",
       {{"X-Forwarded-For", "bogus"}, {"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1"},
      {"real-ip is taken whole, not split at commas", "127.0.0.1",
       {{"X-Real-IP", "198.51.100.2, 10.0.0.1"}}, "127.0.0.1"},
      {"real-ip with port", "::1", {{"X-Real-IP", "198.51.100.2:80"}}, "198.51.100.2"},
      {"ipv6 without brackets but with port", "127.0.0.1", {{"X-Forwarded-For", "2001:db8::9:443x"}}, "127.0.0.1"},
      {"ipv4 in brackets", "127.0.0.1", {{"X-Forwarded-For", "[203.0.113.7]:80"}}, "127.0.0.1"},
      {"port out of range", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7:65536"}}, "127.0.0.1"},
      {"zone index", "127.0.0.1", {{"X-Forwarded-For", "fe80::1%eth0"}}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::beast::http::fields headers;
    // insert appends a field even when the name is already present; set would replace it and lose
    // the first of two equal headers.
    for (const auto& [name, value] : c.headers) headers.insert(name, value);
    EXPECT_EQ(request_client_ip(headers, endpoint(c.peer)), ip::make_address(c.expected));
  }
}

// Builds the networks through the settings loader, with a lookup that answers for IP_ALLOWLIST and
// reports every other key as unset.
std::vector<IpNetwork> allowlist(const char* text) {
  auto list = load_ip_allowlist([text](std::string_view key) -> std::optional<std::string> {
    if (key == "IP_ALLOWLIST") return std::string(text);
    return std::nullopt;
  });
  // EXPECT is used because the ASSERT macros need a function returning void. After a load failure
  // the test is already marked failed, and the caller goes on with an empty list, which means no
  // restriction.
  EXPECT_TRUE(list.has_value()) << text;
  return list.value_or(std::vector<IpNetwork>{});
}

struct AllowlistCase {
  const char* allowlist;
  const char* client;
  bool admitted;
};

TEST(AllowlistAdmits, EmptyListLoopbackAndContainment) {
  const std::vector<AllowlistCase> cases = {
      {"", "192.168.1.5", true},  // allowlist off
      {"", "2001:db8::1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "192.168.1.5", false},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "127.0.0.1", true},  // loopback always passes
      {"10.0.0.0/8", "127.255.0.9", true},
      {"10.0.0.0/8", "::1", true},
      {"10.0.0.0/8", "203.0.113.7", false},
      {"10.0.0.5/8", "10.200.0.1", true},  // bits past the prefix are ignored
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.6", false},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network never holds IPv6
      {"::/0", "198.51.100.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", false},  // mapped form is IPv6
      {"10.0.0.0/8", "::ffff:127.0.0.1", false},  // and not loopback
      {"::ffff:0:0/96", "::ffff:10.1.2.3", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"192.0.2.0/24, 10.0.0.0/8", "10.9.9.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowlist) + " / " + c.client);
    EXPECT_EQ(allowlist_admits(allowlist(c.allowlist), ip::make_address(c.client)), c.admitted);
  }
}

TEST(AllowlistAdmits, ForwardedClientOfLocalProxyIsTested) {
  auto networks = allowlist("10.0.0.0/8");
  boost::beast::http::fields headers;
  // Beast compares field names without regard to case, so the lower-case spelling is found as
  // well.
  headers.insert("x-forwarded-for", "203.0.113.7, 10.0.0.1");
  EXPECT_FALSE(allowlist_admits(networks, request_client_ip(headers, endpoint("127.0.0.1"))));
  EXPECT_TRUE(allowlist_admits(networks, request_client_ip({}, endpoint("127.0.0.1"))));
}

TEST(IpNetworkText, ParsingRules) {
  struct Case {
    const char* text;
    bool ok;
    unsigned prefix;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", true, 8},        {"10.0.0.5/8", true, 8},   {"0.0.0.0/0", true, 0},
      {"10.0.0.0/32", true, 32},      {"fd00::/8", true, 8},     {"::/128", true, 128},
      {"10.0.0.0/33", false, 0},      {"::/129", false, 0},      {"10.0.0.0", false, 0},
      {"10.0.0.0/", false, 0},        {"10.0.0.0/+8", false, 0}, {"10.0.0.0/8 ", false, 0},
      {"10.0.0/8", false, 0},         {"localhost/8", false, 0}, {"10.0.0.0/8/8", false, 0},
      {"fe80::1%1/64", false, 0},     {"/8", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto network = parse_ip_network(c.text);
    // Must be an ASSERT: the next lines read either the value or the error, and each may be
    // touched only when the result holds it. A mismatch ends the whole test, not just this row.
    ASSERT_EQ(network.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(network->prefix_length, c.prefix);
    else EXPECT_EQ(network.error(), "invalid IP address syntax");
  }
}

TEST(IpAddressText, StrictForms) {
  for (const char* good : {"1.2.3.4", "255.255.255.255", "::", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(parse_ip_address(good).has_value()) << good;
  }
  for (const char* bad : {"", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "1.2.3.4.5", "256.1.1.1", "[::1]", "fe80::1%1",
                          "localhost", "1.2.3.4:80", "01.2.3.4"}) {
    // An expected equals an unexpected only when it holds an error with the same text, so this
    // checks failure and message together. Brackets and ports, which header items may carry, are
    // rejected by this parser.
    EXPECT_EQ(parse_ip_address(bad), std::unexpected(std::string("invalid IP address syntax"))) << bad;
  }
}

TEST(Loopback, OnlyIpv4OneTwoSevenAndIpv6One) {
  EXPECT_TRUE(is_loopback(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback(ip::make_address("127.255.255.254")));
  EXPECT_TRUE(is_loopback(ip::make_address("::1")));
  EXPECT_FALSE(is_loopback(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(ip::make_address("128.0.0.1")));
  EXPECT_FALSE(is_loopback(ip::make_address("::")));
  EXPECT_FALSE(is_loopback(ip::make_address("::2")));
  // Shares its last group with ::1, so a check of the final bytes alone would wrongly accept it.
  EXPECT_FALSE(is_loopback(ip::make_address("1::1")));
}

}  // namespace
}  // namespace tarnwick
