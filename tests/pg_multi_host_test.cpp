// Connection URLs that name several hosts: each host gets a conninfo of its
// own (so that each gets its own connection deadline), and a host that
// accepts connections but never answers costs one host's timeout, after
// which the next host is still tried.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pg/connector.hpp"
#include "support/held_socket.hpp"
#include "support/test_db.hpp"

namespace tarnwick::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::string> value(const HostConninfo& host, const char* keyword) {
  const std::string* found = host.conninfo.find(keyword);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

struct Expected {
  std::optional<std::string> host, hostaddr, port;
};

TEST(PgMultiHost, EachHostGetsItsOwnConninfoWithEverythingElseKept) {
  struct Case {
    std::string url;
    std::vector<Expected> hosts;
  };
  const std::vector<Case> cases = {
      {"postgresql://u:pw@db1:5432,db2:5433/app?target_session_attrs=read-write&sslmode=require",
       {{"db1", std::nullopt, "5432"}, {"db2", std::nullopt, "5433"}}},
      // In a URL each host has its own port (or the default) ...
      {"postgresql://u@db1,db2,db3:6000/app?sslmode=require&target_session_attrs=read-write",
       {{"db1", std::nullopt, std::nullopt}, {"db2", std::nullopt, std::nullopt}, {"db3", std::nullopt, "6000"}}},
      // ... while one port given as a keyword holds for every host.
      {"host=db1,db2,db3 port=6000 dbname=app sslmode=require target_session_attrs=read-write",
       {{"db1", std::nullopt, "6000"}, {"db2", std::nullopt, "6000"}, {"db3", std::nullopt, "6000"}}},
      {"host=db1,db2 port=5432,5433 dbname=app user=u password=pw sslmode=require target_session_attrs=read-write",
       {{"db1", std::nullopt, "5432"}, {"db2", std::nullopt, "5433"}}},
      // hostaddr pairs with host; an empty entry means the default.
      {"host=a.example,b.example hostaddr=10.0.0.1,10.0.0.2 port=,5433 dbname=app sslmode=require",
       {{"a.example", "10.0.0.1", std::nullopt}, {"b.example", "10.0.0.2", "5433"}}},
      {"postgresql://u@[::1]:5432,127.0.0.1:5433/app?sslmode=require", {{"::1", std::nullopt, "5432"}, {"127.0.0.1", std::nullopt, "5433"}}},
      // One host: the conninfo as given.
      {"postgresql://u@db1:5432/app?sslmode=require", {{"db1", std::nullopt, "5432"}}},
  };
  for (const Case& c : cases) {
    auto target = connect_target(c.url, 30s);
    ASSERT_TRUE(target) << c.url << ": " << target.error().message;
    ASSERT_EQ(target->hosts.size(), c.hosts.size()) << c.url;
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
      const HostConninfo& host = target->hosts[i];
      EXPECT_EQ(value(host, "host"), c.hosts[i].host) << c.url << " #" << i;
      EXPECT_EQ(value(host, "hostaddr"), c.hosts[i].hostaddr) << c.url << " #" << i;
      EXPECT_EQ(value(host, "port"), c.hosts[i].port) << c.url << " #" << i;
      EXPECT_EQ(value(host, "dbname"), "app") << c.url;
      EXPECT_EQ(value(host, "sslmode"), "require") << c.url;
      // The session settings reach every host.
      EXPECT_EQ(value(host, "options"), "-c statement_timeout=30000") << c.url;
      if (c.url.find("target_session_attrs") != std::string::npos) {
        EXPECT_EQ(value(host, "target_session_attrs"), "read-write") << c.url;
      }
    }
    EXPECT_EQ(target->wants_primary, c.url.find("read-write") != std::string::npos) << c.url;
  }
}

TEST(PgMultiHost, ListsThatDoNotPairUpAreRefused) {
  for (const char* url : {"host=a,b,c port=1,2 dbname=x", "host=a,b hostaddr=10.0.0.1 dbname=x",
                          "postgresql://u:Secret@a:1,b:2,c/db?port=1,2"}) {
    auto target = connect_target(url, 30s);
    ASSERT_FALSE(target) << url;
    EXPECT_EQ(target.error().kind, ErrorKind::usage) << url;
    EXPECT_EQ(target.error().message.find("Secret"), std::string::npos) << target.error().message;
  }
}

TEST(PgMultiHost, ConnectTimeoutIsReadAsLibpqDoes) {
  const std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> cases = {
      {"host=a,b connect_timeout=7", 7s}, {"host=a,b connect_timeout=1", 2s},  // libpq's minimum
      {"host=a,b connect_timeout=0", std::nullopt},                            // no limit of its own
      {"host=a,b", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    auto target = connect_target(url, 0ms);
    ASSERT_TRUE(target) << url;
    EXPECT_EQ(target->host_timeout, expected) << url;
  }
}

// The first host accepts connections (the kernel does) and never answers,
// as a hung or frozen server does; the second is the test server.
class PgMultiHostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    auto parsed = connect_target(testing::pg_url_base(), 0ms);
    ASSERT_TRUE(parsed) << parsed.error().message;
    real_ = std::move(*parsed);
    ASSERT_EQ(real_->hosts.size(), 1u);
  }

  // A key=value URL for `hosts` (host:port pairs) with everything else of
  // the test server's URL.
  std::string url_for(const std::vector<std::pair<std::string, std::string>>& hosts, const std::string& extra) {
    std::string host_list, port_list, rest;
    for (const auto& [host, port] : hosts) {
      host_list += (host_list.empty() ? "" : ",") + host;
      port_list += (port_list.empty() ? "" : ",") + port;
    }
    const Conninfo& info = real_->hosts.front().conninfo;
    for (std::size_t i = 0; i < info.keywords.size(); ++i) {
      const std::string& k = info.keywords[i];
      if (k == "host" || k == "hostaddr" || k == "port" || k == "options") continue;
      rest += " " + k + "='" + info.values[i] + "'";
    }
    return "host=" + host_list + " port=" + port_list + rest + " " + extra;
  }

  std::pair<std::string, std::string> real_host() const {
    return {*real_->hosts.front().conninfo.find("host"), real_->hosts.front().conninfo.find("port")
                                                              ? *real_->hosts.front().conninfo.find("port")
                                                              : "5432"};
  }

  std::optional<ConnectTarget> real_;
};

TEST_F(PgMultiHostServer, AHungFirstHostCostsItsOwnTimeoutOnly) {
  testing::HeldSocket hung;
  const std::pair<std::string, std::string> hung_host{"127.0.0.1", std::to_string(hung.port())};
  struct Case {
    std::string extra;
    std::chrono::milliseconds at_least, below;
  };
  for (const Case& c : {Case{"target_session_attrs=read-write", 1900ms, 4500ms},  // the default of 2 s
                        Case{"connect_timeout=3", 2900ms, 5500ms}}) {
    auto target = connect_target(url_for({hung_host, real_host()}, c.extra), 0ms);
    ASSERT_TRUE(target) << target.error().message;
    ASSERT_EQ(target->hosts.size(), 2u);
    const auto started = Clock::now();
    // The pool's own limit (10 s) is longer than one host's.
    auto conn = establish_blocking(*target, 10s);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(conn->host, 1u);
    EXPECT_GE(took, c.at_least) << c.extra;
    EXPECT_LT(took, c.below) << c.extra;
    // The next attempt starts at the host that answered.
    const auto again = Clock::now();
    auto second = establish_blocking(*target, 10s);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->host, 1u);
    EXPECT_LT(Clock::now() - again, 1500ms);
  }
}

TEST_F(PgMultiHostServer, EveryHostFailingReportsEachAndTheTimeout) {
  testing::HeldSocket hung;
  const std::pair<std::string, std::string> hung_host{"127.0.0.1", std::to_string(hung.port())};
  // A port nothing listens on refuses at once.
  const std::pair<std::string, std::string> closed{"127.0.0.1", "1"};
  auto target = connect_target(url_for({closed, hung_host}, "target_session_attrs=read-write"), 0ms);
  ASSERT_TRUE(target);
  const auto started = Clock::now();
  auto conn = establish_blocking(*target, 10s);
  ASSERT_FALSE(conn);
  EXPECT_LT(Clock::now() - started, 4500ms);
  EXPECT_EQ(conn.error().kind, ErrorKind::connection_lost);
  EXPECT_NE(conn.error().message.find("host \"127.0.0.1:1\""), std::string::npos) << conn.error().message;
  EXPECT_NE(conn.error().message.find("timed out"), std::string::npos) << conn.error().message;
}

}  // namespace
}  // namespace tarnwick::pg
