// The IP allowlist as the outermost layer, through a real socket: forwarded
// addresses believed from the local peer, refusals in plain text without
// CORS headers, and every path guarded.

#include <gtest/gtest.h>

#include "host/ip_network.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

// Each text must be a valid network, as the parse result is dereferenced unchecked. The lambda
// holds its own copy of the list, so it can run after this function has returned.
TestServerOptions allowlist(std::initializer_list<const char*> networks) {
  std::vector<IpNetwork> parsed;
  for (const char* text : networks) parsed.push_back(*parse_ip_network(text));
  return {.adjust = [parsed](TestServerConfig& config) { config.ip_allowlist = parsed; }};
}

struct ForwardedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status;
};

// The test connects from the local machine, so its headers are believed. Only addresses starting
// with 10 are listed, yet loopback passes too, both as the bare peer and as a forwarded 127.0.0.9.
// In the two-entry case the second address is inside, so 403 shows that the first one decides.
// X-Real-IP counts once X-Forwarded-For cannot be parsed.
TEST(Allowlist, ForwardedAddressesDecideForTheLocalPeer) {
  TestServer server(allowlist({"10.0.0.0/8"}));
  const std::vector<ForwardedCase> cases = {
      {"local peer without forwarding", {}, 200},
      {"forwarded inside", {{"X-Forwarded-For", "10.1.2.3"}}, 200},
      {"forwarded outside, first entry counts", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, 403},
      {"forwarded with port", {{"X-Forwarded-For", "10.9.9.9:5555"}}, 200},
      {"unusable forwarded, real ip outside", {{"X-Forwarded-For", "nonsense"}, {"X-Real-IP", "198.51.100.2"}}, 403},
      {"unusable forwarded, real ip inside", {{"X-Forwarded-For", "nonsense"}, {"X-Real-IP", "10.0.0.2"}}, 200},
      {"forwarded loopback", {{"X-Forwarded-For", "127.0.0.9"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // With an Origin sent, the missing CORS headers on a refusal mean something; without one they
    // might be absent anyway.
    headers.emplace_back("Origin", "http://allowed.example");
    auto answer = send(server.port(), {.target = "/health", .headers = headers});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer->body, "Forbidden");
      EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(answer->header("access-control-allow-origin"));
      EXPECT_FALSE(answer->header("access-control-allow-credentials"));
      EXPECT_FALSE(answer->header("vary"));
    }
  }
}

// Twelve requests from an address outside the list. 403 instead of 404 for "/nowhere" shows that
// the refusal comes before routing, and the OPTIONS rounds show that this method gets no
// exemption.
TEST(Allowlist, GuardsEveryPathAndMethod) {
  TestServer server(allowlist({"10.0.0.0/8"}));
  const std::vector<std::pair<std::string, std::string>> outside = {{"X-Forwarded-For", "192.168.1.5"}};
  for (const char* method : {"GET", "OPTIONS", "POST"}) {
    for (const char* target : {"/health", "/files/a.png", "/admin-api/system/auth/login", "/nowhere"}) {
      auto answer = send(server.port(), {.method = method, .target = target, .headers = outside});
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 403u) << method << " " << target;
    }
  }
}

// The address refused in the previous test is admitted when no allowlist is set.
TEST(Allowlist, OffAdmitsEveryone) {
  TestServer server;
  auto answer = send(server.port(), {.target = "/health", .headers = {{"X-Forwarded-For", "192.168.1.5"}}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

}  // namespace
}  // namespace tarnwick::testing
