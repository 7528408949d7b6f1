// Settings: every key's default, rule and failure text, the order in which
// keys are read, the storage directory, the tables against the README and
// deploy/api.env.example, the list syntax and the .env file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "host/dotenv.hpp"
#include "host/setting_text.hpp"
#include "settings_list.hpp"
#include "support/process.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The buffer must be a writable std::string because mkdtemp replaces the six X characters in
    // place. It then returns a pointer into that same buffer, so the name has to be copied into
    // path_ before pattern goes out of scope.
    std::string pattern = (fs::temp_directory_path() / "tarnwick-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the directory with whatever the tests made in it, such as nested storage directories.
  // The error_code overload is used because a destructor is noexcept by default: if the throwing
  // overload failed here, it would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using EnvMap = std::map<std::string, std::string, std::less<>>;

// Stands in for the process environment, so a test never has to change real variables. The map is
// captured by copy, which lets the reader outlive the caller's map. An absent key gives nullopt
// and a key set to "" gives an empty string; the settings rules treat these two differently.
EnvReader map_reader(const EnvMap& env) {
  return [env](std::string_view key) -> std::optional<std::string> {
    // EnvMap's std::less<> comparator is what allows a lookup by string_view; with the default
    // comparator this call would not compile.
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// At 28 bytes this is above the 20 at which the short-password flag goes away, so tests that use
// it see admin_password_short as false.
constexpr const char* strong_password = "correct-horse-battery-staple";

// Changes to the minimal valid environment: a value sets a key, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// One row of a table that SettingsTest::run goes through. A row with an error expects exactly that
// failure, and its check is not called. A row whose error is nullopt must supply a check, because
// run calls it without testing it and an empty std::function throws std::bad_function_call.
struct SettingsCase {
  const char* name;
  EnvChanges changes;
  std::optional<StartupError> error;  // expected failure, or
  std::function<void(const Settings&)> check = {};  // expectations on success
};

class SettingsTest : public ::testing::Test {
 protected:
  // The two keys that have no default, plus a storage directory inside the test's own temporary
  // directory. Nothing here creates "uploads"; the path is only a value until create_storage_dir
  // is called on the loaded settings.
  EnvMap base_env() const {
    return {{"DATABASE_URL", "postgresql://app@db.internal/tarnwick"},
            {"ADMIN_PASSWORD", strong_password},
            {"FILE_STORAGE_DIR", storage_dir().string()}};
  }
  fs::path storage_dir() const { return temp_.path() / "uploads"; }

  // Loads the base environment with the given changes applied in order. Each call starts from a
  // new copy of the base, so one table row cannot affect the next.
  std::expected<Settings, StartupError> load(const EnvChanges& changes) const {
    EnvMap env = base_env();
    for (const auto& [key, value] : changes) {
      // An optional holding "" sets the key to an empty value, while nullopt removes it. For
      // ADMIN_PASSWORD the first gives the "at least 8 characters" failure and the second gives
      // "is required".
      if (value) env[key] = *value;
      else env.erase(key);
    }
    return load_settings(map_reader(env));
  }

  // Loads each row and compares the result with what the row expects. A wrong text, cause or check
  // is reported and the loop goes on. A row that succeeds where it should fail, or the reverse,
  // ends the run at that row, because ASSERT returns from this function.
  void run(const std::vector<SettingsCase>& cases) const {
    for (const auto& c : cases) {
      // Adds the row's name to failures reported inside this iteration, including those raised in
      // the check lambdas, whose own line numbers do not tell which row was running.
      SCOPED_TRACE(c.name);
      auto result = load(c.changes);
      if (c.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.error->text);
        EXPECT_EQ(result.error().causes, c.error->causes);
      } else {
        // Must come before the dereference below, since reading the value of an expected that
        // holds an error is undefined.
        ASSERT_TRUE(result.has_value()) << result.error().text;
        c.check(*result);
      }
    }
  }

  // GoogleTest builds a new fixture for each TEST_F, so every test has its own directory. The rows
  // of one table share it, which works because loading settings writes nothing to disk.
  TempDir temp_;
};

// Shortens the table rows. With no causes given the list is empty, and run then requires the real
// error to have none either.
StartupError failure(std::string text, std::vector<std::string> causes = {}) {
  return StartupError{std::move(text), std::move(causes)};
}

TEST_F(SettingsTest, MinimalEnvironmentGivesTheDefaults) {
  auto settings = load({});
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds settings. The other has_value assertions in these tests depend on this too.
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  // The URL, the password and the storage directory come from base_env; the other values checked
  // in this test are defaults. A changed default has to be changed here and in the README table,
  // which a later test compares with the setting tables.
  EXPECT_EQ(settings->database_url, "postgresql://app@db.internal/tarnwick");
  EXPECT_EQ(settings->admin_username, "admin");
  EXPECT_EQ(settings->admin_password, strong_password);
  EXPECT_FALSE(settings->admin_password_short);
  EXPECT_EQ(settings->listen_endpoint,
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7778));
  EXPECT_EQ(settings->file_storage_dir, storage_dir());
  EXPECT_EQ(settings->file_public_base_url, "https://api.tarnwick.example/Tarnwick/files");
  EXPECT_EQ(settings->file_config_id, 7);
  EXPECT_TRUE(settings->auth_cookie_secure);
  EXPECT_EQ(settings->access_token_ttl_seconds, 900);
  // Vector equality compares order as well as content, so moving an origin within the default list
  // fails this test.
  EXPECT_EQ(settings->cors_origins,
            (std::vector<std::string>{"https://app.tarnwick.example", "https://www.tarnwick.example",
                                      "https://api.tarnwick.example", "http://localhost:5173",
                                      "http://127.0.0.1:5173", "http://192.168.1.20:8083"}));
  EXPECT_TRUE(settings->ip_allowlist.empty());
  EXPECT_EQ(settings->db_max_connections, 10u);
  EXPECT_EQ(settings->db_statement_timeout_seconds, 30);
  EXPECT_EQ(settings->listing_total_cache_seconds, 0);
  EXPECT_EQ(settings->max_connections, 10000u);
  // 268435456 is 256 * 1024 * 1024, that is 256 MiB.
  EXPECT_EQ(settings->body_budget_bytes, 268435456u);
  // With the key unset, the setting stays empty instead of holding a number, so code that uses it
  // has to handle the empty case.
  EXPECT_EQ(settings->worker_threads, std::nullopt);
}

TEST_F(SettingsTest, RequiredKeysAndAdministratorChecks) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. For a required key such a value fails with
  // its own cause, while ADMIN_USERNAME, which has a default, falls back to "admin" in a row
  // below.
  const std::string not_unicode = "postgres://\xff\xfe";
  // The password limits are tested on both sides: 7 bytes are refused, 8 and 19 are accepted but
  // flagged, 20 are not flagged. Bytes are counted, not characters, so three 3-byte characters
  // make 9 and pass. The padded password is 2 + 4 + 2 = 8 bytes; trimming it would leave 4 and
  // refuse it. The user name, by contrast, is trimmed, Unicode spaces included.
  run({
      {"database url missing", {{"DATABASE_URL", std::nullopt}},
       failure("DATABASE_URL is required", {"environment variable not found"})},
      {"database url not unicode", {{"DATABASE_URL", not_unicode}},
       failure("DATABASE_URL is required", {"environment variable was not valid unicode"})},
      {"password missing", {{"ADMIN_PASSWORD", std::nullopt}},
       failure("ADMIN_PASSWORD is required", {"environment variable not found"})},
      {"missing password reported before empty user name",
       {{"ADMIN_PASSWORD", std::nullopt}, {"ADMIN_USERNAME", "   "}},
       failure("ADMIN_PASSWORD is required", {"environment variable not found"})},
      {"user name of spaces", {{"ADMIN_USERNAME", "   "}}, failure("ADMIN_USERNAME must not be empty")},
      {"user name of Unicode spaces", {{"ADMIN_USERNAME", "\u3000\u00a0"}},
       failure("ADMIN_USERNAME must not be empty")},
      {"user name trimmed", {{"ADMIN_USERNAME", " \t\u3000root\n"}},
       std::nullopt, [](const Settings& s) { EXPECT_EQ(s.admin_username, "root"); }},
      {"user name not unicode uses the default", {{"ADMIN_USERNAME", "\xc0\xaf"}},
       std::nullopt, [](const Settings& s) { EXPECT_EQ(s.admin_username, "admin"); }},
      {"password of 7 bytes", {{"ADMIN_PASSWORD", "1234567"}},
       failure("ADMIN_PASSWORD must contain at least 8 characters")},
      {"empty password", {{"ADMIN_PASSWORD", ""}}, failure("ADMIN_PASSWORD must contain at least 8 characters")},
      {"password of 8 bytes warns", {{"ADMIN_PASSWORD", "12345678"}}, std::nullopt,
       [](const Settings& s) { EXPECT_TRUE(s.admin_password_short); }},
      {"password of 19 bytes warns", {{"ADMIN_PASSWORD", std::string(19, 'x')}}, std::nullopt,
       [](const Settings& s) { EXPECT_TRUE(s.admin_password_short); }},
      {"password of 20 bytes is quiet", {{"ADMIN_PASSWORD", std::string(20, 'x')}}, std::nullopt,
       [](const Settings& s) { EXPECT_FALSE(s.admin_password_short); }},
      {"three 3-byte characters count as 9 bytes", {{"ADMIN_PASSWORD", "\u6f22\u5b57\u8a9e"}}, std::nullopt,
       [](const Settings& s) { EXPECT_TRUE(s.admin_password_short); }},
      {"password is not trimmed", {{"ADMIN_PASSWORD", "  abcd  "}}, std::nullopt,
       [](const Settings& s) { EXPECT_EQ(s.admin_password, "  abcd  "); }},
      {"password not unicode", {{"ADMIN_PASSWORD", "abcdefgh\xff"}},
       failure("ADMIN_PASSWORD is required", {"environment variable was not valid unicode"})},
  });
}

TEST_F(SettingsTest, ListeningAddress) {
  // The helper returns a lambda that outlives this call, so the expected port is captured by
  // value. The other helpers of this kind in the file do the same.
  auto port_is = [](unsigned short port) {
    return [port](const Settings& s) { EXPECT_EQ(s.listen_endpoint.port(), port); };
  };
  // Every refused address below gives this one failure, whether it is a host name, an address with
  // a port, a padded one, a three-part IPv4 form, a zone index or an empty value.
  const auto bad_bind = failure("BIND_ADDR must be an IP address", {"invalid IP address syntax"});
  // The two keys treat bad input differently. An unusable PORT falls back to 7778 without an
  // error, for example 70000, which is above the 16-bit limit of 65535, or " 8080", which is not
  // trimmed. An unusable BIND_ADDR stops loading. Port 0 is a valid value and is kept, not
  // replaced by the default.
  run({
      {"port of letters falls back", {{"PORT", "http"}}, std::nullopt, port_is(7778)},
      {"port 0 kept", {{"PORT", "0"}}, std::nullopt, port_is(0)},
      {"port with plus", {{"PORT", "+8080"}}, std::nullopt, port_is(8080)},
      {"port too large falls back", {{"PORT", "70000"}}, std::nullopt, port_is(7778)},
      {"port with space falls back", {{"PORT", " 8080"}}, std::nullopt, port_is(7778)},
      {"negative port falls back", {{"PORT", "-1"}}, std::nullopt, port_is(7778)},
      {"empty port falls back", {{"PORT", ""}}, std::nullopt, port_is(7778)},
      {"ipv6 bind", {{"BIND_ADDR", "::"}, {"PORT", "9000"}}, std::nullopt,
       [](const Settings& s) {
         // Comparing the whole endpoint checks the address family, the address and the port at
         // once; the rows using port_is look at the port alone.
         EXPECT_EQ(s.listen_endpoint, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::"), 9000));
       }},
      {"host name", {{"BIND_ADDR", "localhost"}}, bad_bind},
      {"address with port", {{"BIND_ADDR", "127.0.0.1:80"}}, bad_bind},
      {"address with space", {{"BIND_ADDR", " 127.0.0.1"}}, bad_bind},
      {"three-part ipv4", {{"BIND_ADDR", "127.0.1"}}, bad_bind},
      {"zone index", {{"BIND_ADDR", "fe80::1%1"}}, bad_bind},
      {"empty bind", {{"BIND_ADDR", ""}}, bad_bind},
  });
}

TEST_F(SettingsTest, FilesCookiesAndTokenLifetime) {
  const auto bad_url = failure("FILE_PUBLIC_BASE_URL must start with http:// or https://");
  // Both ends are allowed: the rows accept 60 and 3600 and refuse 59 and 3601.
  const auto ttl_range = failure("ACCESS_TOKEN_TTL_SECONDS must be between 60 and 3600 seconds");
  // A value that cannot be parsed gets this failure with a cause, and one that parses but lies
  // outside the range gets ttl_range without one. So -1 is a range failure, while twenty nines
  // overflow a 64-bit integer and count as not an integer.
  auto ttl_integer = [](const char* cause) {
    return failure("ACCESS_TOKEN_TTL_SECONDS must be an integer", {cause});
  };
  auto url_is = [](const char* url) {
    return [url](const Settings& s) { EXPECT_EQ(s.file_public_base_url, url); };
  };
  // The value is trimmed and its case ignored before it is compared: "  OFF \t" and "False" both
  // turn the flag off. Unrecognised text such as "nope", "2" or an empty value leaves it on, so a
  // mistyped value does not drop the Secure attribute.
  auto secure_is = [](bool secure) {
    return [secure](const Settings& s) { EXPECT_EQ(s.auth_cookie_secure, secure); };
  };
  auto ttl_is = [](std::int64_t ttl) {
    return [ttl](const Settings& s) { EXPECT_EQ(s.access_token_ttl_seconds, ttl); };
  };
  // The config id is a signed 64-bit number, so -3 is kept. 9223372036854775808 is 2^63, one more
  // than the largest such value, and fails as too large.
  run({
      {"trailing slashes removed", {{"FILE_PUBLIC_BASE_URL", "https://cdn.example/files///"}}, std::nullopt,
       url_is("https://cdn.example/files")},
      {"plain http accepted", {{"FILE_PUBLIC_BASE_URL", "http://10.0.0.2:8080/f"}}, std::nullopt,
       url_is("http://10.0.0.2:8080/f")},
      {"ftp refused", {{"FILE_PUBLIC_BASE_URL", "ftp://files.example"}}, bad_url},
      {"capital scheme refused", {{"FILE_PUBLIC_BASE_URL", "HTTPS://files.example"}}, bad_url},
      {"only slashes refused", {{"FILE_PUBLIC_BASE_URL", "///"}}, bad_url},
      {"scheme whose slashes are stripped", {{"FILE_PUBLIC_BASE_URL", "https://"}}, bad_url},
      {"negative config id", {{"FILE_CONFIG_ID", "-3"}}, std::nullopt,
       [](const Settings& s) { EXPECT_EQ(s.file_config_id, -3); }},
      {"config id of letters", {{"FILE_CONFIG_ID", "seven"}},
       failure("FILE_CONFIG_ID must be an integer", {"invalid digit found in string"})},
      {"empty config id", {{"FILE_CONFIG_ID", ""}},
       failure("FILE_CONFIG_ID must be an integer", {"cannot parse integer from empty string"})},
      {"config id too large", {{"FILE_CONFIG_ID", "9223372036854775808"}},
       failure("FILE_CONFIG_ID must be an integer", {"number too large to fit in target type"})},
      {"cookie OFF with spaces", {{"AUTH_COOKIE_SECURE", "  OFF \t"}}, std::nullopt, secure_is(false)},
      {"cookie False", {{"AUTH_COOKIE_SECURE", "False"}}, std::nullopt, secure_is(false)},
      {"cookie 0", {{"AUTH_COOKIE_SECURE", "0"}}, std::nullopt, secure_is(false)},
      {"cookie no", {{"AUTH_COOKIE_SECURE", "no"}}, std::nullopt, secure_is(false)},
      {"cookie yes", {{"AUTH_COOKIE_SECURE", "yes"}}, std::nullopt, secure_is(true)},
      {"cookie 2", {{"AUTH_COOKIE_SECURE", "2"}}, std::nullopt, secure_is(true)},
      {"cookie empty", {{"AUTH_COOKIE_SECURE", ""}}, std::nullopt, secure_is(true)},
      {"cookie nope", {{"AUTH_COOKIE_SECURE", "nope"}}, std::nullopt, secure_is(true)},
      {"ttl 60", {{"ACCESS_TOKEN_TTL_SECONDS", "60"}}, std::nullopt, ttl_is(60)},
      {"ttl 3600", {{"ACCESS_TOKEN_TTL_SECONDS", "+3600"}}, std::nullopt, ttl_is(3600)},
      {"ttl 59", {{"ACCESS_TOKEN_TTL_SECONDS", "59"}}, ttl_range},
      {"ttl 3601", {{"ACCESS_TOKEN_TTL_SECONDS", "3601"}}, ttl_range},
      {"ttl -1", {{"ACCESS_TOKEN_TTL_SECONDS", "-1"}}, ttl_range},
      {"ttl letters", {{"ACCESS_TOKEN_TTL_SECONDS", "ten"}}, ttl_integer("invalid digit found in string")},
      {"ttl empty", {{"ACCESS_TOKEN_TTL_SECONDS", ""}}, ttl_integer("cannot parse integer from empty string")},
      {"ttl leading space", {{"ACCESS_TOKEN_TTL_SECONDS", " 900"}}, ttl_integer("invalid digit found in string")},
      {"ttl huge is not an integer", {{"ACCESS_TOKEN_TTL_SECONDS", "99999999999999999999"}},
       ttl_integer("number too large to fit in target type")},
  });
}

TEST_F(SettingsTest, ListsAndPoolSize) {
  auto origins_are = [](std::vector<std::string> expected) {
    return [expected](const Settings& s) { EXPECT_EQ(s.cors_origins, expected); };
  };
  auto pool_is = [](std::uint32_t size) {
    return [size](const Settings& s) { EXPECT_EQ(s.db_max_connections, size); };
  };
  auto statement_timeout_is = [](std::int64_t seconds) {
    return [seconds](const Settings& s) { EXPECT_EQ(s.db_statement_timeout_seconds, seconds); };
  };
  // The limits are inclusive, and 86400 seconds is one day. Zero lies inside the range and is kept
  // as 0, which means no timeout.
  const auto timeout_range = failure("DB_STATEMENT_TIMEOUT_SECONDS must be between 0 and 86400 seconds");
  auto timeout_integer = [](const char* cause) {
    return failure("DB_STATEMENT_TIMEOUT_SECONDS must be an integer", {cause});
  };
  auto total_cache_is = [](std::int64_t seconds) {
    return [seconds](const Settings& s) { EXPECT_EQ(s.listing_total_cache_seconds, seconds); };
  };
  // A list made only of separators is an error for the origins, but for IP_ALLOWLIST it is valid
  // and gives an empty list, which turns the allowlist off.
  const auto empty_cors = failure("CORS_ALLOWED_ORIGINS must contain at least one origin");
  // The pool size has one text for every bad value and no cause line, unlike the timeout above.
  // Letters, 0, -1, an empty value and 4294967296, which is 2^32 and one too many for a 32-bit
  // unsigned number, all end here.
  const auto pool_invalid = failure("DB_MAX_CONNECTIONS must be a positive integer");
  // Origins are kept as written: duplicates, "*" and non-ASCII characters stay. Control bytes and
  // the delete byte 0x7F are refused, and the message quotes only the offending entry. A value
  // that is not valid UTF-8 is treated as unset and gives the six default origins.
  run({
      {"three origins, mixed separators",
       {{"CORS_ALLOWED_ORIGINS", "https://a.example, https://b.example;https://c.example"}}, std::nullopt,
       origins_are({"https://a.example", "https://b.example", "https://c.example"})},
      {"duplicates and star stay as written", {{"CORS_ALLOWED_ORIGINS", "*,https://a.example\u3000*"}},
       std::nullopt, origins_are({"*", "https://a.example", "*"})},
      {"non-ascii bytes accepted", {{"CORS_ALLOWED_ORIGINS", "https://b\u00fccher.example"}}, std::nullopt,
       origins_are({"https://b\u00fccher.example"})},
      {"only separators", {{"CORS_ALLOWED_ORIGINS", " ,; \t"}}, empty_cors},
      {"empty value", {{"CORS_ALLOWED_ORIGINS", ""}}, empty_cors},
      {"control byte", {{"CORS_ALLOWED_ORIGINS", "https://a.example,https://b\x01.example"}},
       failure("invalid CORS_ALLOWED_ORIGINS entry: https://b\x01.example")},
      {"delete byte", {{"CORS_ALLOWED_ORIGINS", "https://\x7f"}},
       failure("invalid CORS_ALLOWED_ORIGINS entry: https://\x7f")},
      {"not unicode uses the default", {{"CORS_ALLOWED_ORIGINS", "\xff"}}, std::nullopt,
       [](const Settings& s) { EXPECT_EQ(s.cors_origins.size(), 6u); }},
      {"allowlist entries in order", {{"IP_ALLOWLIST", "10.0.0.5/8; fd00::/8 192.0.2.1,10.0.0.5/8"}}, std::nullopt,
       [](const Settings& s) {
         ASSERT_EQ(s.ip_allowlist.size(), 4u);
         EXPECT_EQ(s.ip_allowlist[0].prefix_length, 8u);
         EXPECT_EQ(s.ip_allowlist[1].prefix_length, 8u);
         EXPECT_TRUE(s.ip_allowlist[1].address.is_v6());
         EXPECT_EQ(s.ip_allowlist[2].address.to_string(), "192.0.2.1");
         // An address without a prefix matches just itself, so it gets the full length: 32 bits
         // for IPv4 here and 128 for the IPv6 address in the next row.
         EXPECT_EQ(s.ip_allowlist[2].prefix_length, 32u);
         EXPECT_EQ(s.ip_allowlist[3].prefix_length, 8u);
       }},
      {"single ipv6 address", {{"IP_ALLOWLIST", "2001:db8::7"}}, std::nullopt,
       [](const Settings& s) {
         ASSERT_EQ(s.ip_allowlist.size(), 1u);
         EXPECT_EQ(s.ip_allowlist[0].prefix_length, 128u);
       }},
      {"separators only turn the allowlist off", {{"IP_ALLOWLIST", " , "}}, std::nullopt,
       [](const Settings& s) { EXPECT_TRUE(s.ip_allowlist.empty()); }},
      {"prefix too long", {{"IP_ALLOWLIST", "10.0.0.0/8,10.0.0.0/33"}},
       failure("invalid IP_ALLOWLIST entry: 10.0.0.0/33", {"invalid IP address syntax"})},
      {"host name", {{"IP_ALLOWLIST", "localhost"}},
       failure("invalid IP_ALLOWLIST entry: localhost", {"invalid IP address syntax"})},
      {"pool size", {{"DB_MAX_CONNECTIONS", "1"}}, std::nullopt, pool_is(1)},
      {"pool size with plus", {{"DB_MAX_CONNECTIONS", "+25"}}, std::nullopt, pool_is(25)},
      {"pool size of letters", {{"DB_MAX_CONNECTIONS", "many"}}, pool_invalid},
      {"pool size 0", {{"DB_MAX_CONNECTIONS", "0"}}, pool_invalid},
      {"pool size empty", {{"DB_MAX_CONNECTIONS", ""}}, pool_invalid},
      {"pool size negative", {{"DB_MAX_CONNECTIONS", "-1"}}, pool_invalid},
      {"pool size too large", {{"DB_MAX_CONNECTIONS", "4294967296"}}, pool_invalid},
      {"statement timeout 0 is none", {{"DB_STATEMENT_TIMEOUT_SECONDS", "0"}}, std::nullopt, statement_timeout_is(0)},
      {"statement timeout 86400", {{"DB_STATEMENT_TIMEOUT_SECONDS", "+86400"}}, std::nullopt,
       statement_timeout_is(86400)},
      {"statement timeout -1", {{"DB_STATEMENT_TIMEOUT_SECONDS", "-1"}}, timeout_range},
      {"statement timeout 86401", {{"DB_STATEMENT_TIMEOUT_SECONDS", "86401"}}, timeout_range},
      {"statement timeout letters", {{"DB_STATEMENT_TIMEOUT_SECONDS", "ten"}},
       timeout_integer("invalid digit found in string")},
      {"statement timeout empty", {{"DB_STATEMENT_TIMEOUT_SECONDS", ""}},
       timeout_integer("cannot parse integer from empty string")},
      {"total cache off", {{"LISTING_TOTAL_CACHE_SECONDS", "0"}}, std::nullopt, total_cache_is(0)},
      {"total cache an hour", {{"LISTING_TOTAL_CACHE_SECONDS", "3600"}}, std::nullopt, total_cache_is(3600)},
      {"total cache over an hour", {{"LISTING_TOTAL_CACHE_SECONDS", "3601"}},
       failure("LISTING_TOTAL_CACHE_SECONDS must be between 0 and 3600 seconds")},
      {"total cache letters", {{"LISTING_TOTAL_CACHE_SECONDS", "soon"}},
       failure("LISTING_TOTAL_CACHE_SECONDS must be an integer", {"invalid digit found in string"})},
  });
}

TEST_F(SettingsTest, ConnectionCapBodyBudgetAndWorkerThreads) {
  const auto cap_invalid = failure("MAX_CONNECTIONS must be a positive integer");
  const auto budget_invalid = failure("BODY_BUDGET_BYTES must be a positive integer");
  // Used for values that are not a positive integer. A count that parses but is above 1024 has a
  // failure text of its own, so 1024 passes and 1025 is told about the limit.
  const auto threads_invalid = failure("WORKER_THREADS must be a positive integer");
  auto threads_are = [](std::size_t count) {
    // Compares an optional with a plain number. An empty optional is unequal to every number, so
    // this also fails when the setting was left unset.
    return [count](const Settings& s) { EXPECT_EQ(s.worker_threads, count); };
  };
  run({
      {"worker threads", {{"WORKER_THREADS", "3"}}, std::nullopt, threads_are(3)},
      {"worker threads with plus", {{"WORKER_THREADS", "+1"}}, std::nullopt, threads_are(1)},
      {"worker threads at the ceiling", {{"WORKER_THREADS", "1024"}}, std::nullopt, threads_are(1024)},
      {"worker threads 0", {{"WORKER_THREADS", "0"}}, threads_invalid},
      {"worker threads of letters", {{"WORKER_THREADS", "abc"}}, threads_invalid},
      {"worker threads empty", {{"WORKER_THREADS", ""}}, threads_invalid},
      {"worker threads negative", {{"WORKER_THREADS", "-2"}}, threads_invalid},
      {"worker threads with space", {{"WORKER_THREADS", " 4"}}, threads_invalid},
      {"worker threads past the ceiling", {{"WORKER_THREADS", "1025"}},
       failure("WORKER_THREADS must be at most 1024")},
      {"cap", {{"MAX_CONNECTIONS", "+500"}}, std::nullopt,
       [](const Settings& s) { EXPECT_EQ(s.max_connections, 500u); }},
      {"cap 0", {{"MAX_CONNECTIONS", "0"}}, cap_invalid},
      {"cap of letters", {{"MAX_CONNECTIONS", "many"}}, cap_invalid},
      {"budget", {{"BODY_BUDGET_BYTES", "1048576"}}, std::nullopt,
       [](const Settings& s) { EXPECT_EQ(s.body_budget_bytes, 1048576u); }},
      {"budget 0", {{"BODY_BUDGET_BYTES", "0"}}, budget_invalid},
      {"budget negative", {{"BODY_BUDGET_BYTES", "-1"}}, budget_invalid},
  });
}

TEST_F(SettingsTest, OpsListenerAndLogFormat) {
  // An expected value of nullopt means that the listener must be off; otherwise the endpoint is
  // compared in its printed form.
  auto ops_is = [](std::optional<std::string> expected) {
    return [expected](const Settings& s) {
      if (!expected) EXPECT_FALSE(s.ops_endpoint.has_value());
      else {
        ASSERT_TRUE(s.ops_endpoint.has_value());
        std::ostringstream text;
        // Boost prints an IPv6 endpoint with brackets, as in "[::1]:9778", so a single string
        // comparison covers the address, its family and the port.
        text << *s.ops_endpoint;
        EXPECT_EQ(text.str(), *expected);
      }
    };
  };
  auto format_is = [](log::Format format) {
    return [format](const Settings& s) { EXPECT_EQ(s.log_format, format); };
  };
  // The cause tells which part was wrong: no port at all, a bad address, or a bad port. "::1:9778"
  // is refused because without brackets it can be read as one complete IPv6 address, leaving the
  // port ambiguous. Port 0 is refused here although PORT accepts it, and an empty value turns the
  // listener off while a single space is an error.
  auto bad_ops = [](const char* cause) { return failure("OPS_BIND must be ADDRESS:PORT", {cause}); };
  // The match is exact: "JSON" is refused, and so is an empty value, which does not fall back to
  // text.
  const auto bad_format = failure("VORN_LOG_FORMAT must be text or json");
  run({
      {"ops listener off by default", {}, std::nullopt, ops_is(std::nullopt)},
      {"ops ipv4", {{"OPS_BIND", "127.0.0.1:9778"}}, std::nullopt, ops_is("127.0.0.1:9778")},
      {"ops ipv6 in brackets", {{"OPS_BIND", "[::1]:9778"}}, std::nullopt, ops_is("[::1]:9778")},
      {"ops without port", {{"OPS_BIND", "127.0.0.1"}}, bad_ops("missing port")},
      {"ops empty is off", {{"OPS_BIND", ""}}, std::nullopt, ops_is(std::nullopt)},
      {"ops blank is not empty", {{"OPS_BIND", " "}}, bad_ops("missing port")},
      {"ops port only", {{"OPS_BIND", ":9778"}}, bad_ops("invalid IP address syntax")},
      {"ops host name", {{"OPS_BIND", "localhost:9778"}}, bad_ops("invalid IP address syntax")},
      {"ops ipv6 without brackets", {{"OPS_BIND", "::1:9778"}}, bad_ops("invalid IP address syntax")},
      {"ops unclosed bracket", {{"OPS_BIND", "[::1:9778"}}, bad_ops("invalid IP address syntax")},
      {"ops empty port", {{"OPS_BIND", "127.0.0.1:"}}, bad_ops("cannot parse integer from empty string")},
      {"ops port of letters", {{"OPS_BIND", "127.0.0.1:ops"}}, bad_ops("invalid digit found in string")},
      {"ops port too large", {{"OPS_BIND", "127.0.0.1:65536"}}, bad_ops("number too large to fit in target type")},
      {"ops port 0", {{"OPS_BIND", "127.0.0.1:0"}}, bad_ops("port 0")},
      {"ops space before port", {{"OPS_BIND", "127.0.0.1: 80"}}, bad_ops("invalid digit found in string")},
      {"log format default text", {}, std::nullopt, format_is(log::Format::text)},
      {"log format text", {{"VORN_LOG_FORMAT", "text"}}, std::nullopt, format_is(log::Format::text)},
      {"log format json", {{"VORN_LOG_FORMAT", "json"}}, std::nullopt, format_is(log::Format::json)},
      {"log format upper case", {{"VORN_LOG_FORMAT", "JSON"}}, bad_format},
      {"log format empty", {{"VORN_LOG_FORMAT", ""}}, bad_format},
      {"log format other", {{"VORN_LOG_FORMAT", "logfmt"}}, bad_format},
  });
}

TEST_F(SettingsTest, FirstFailureInReadingOrderWins) {
  // Each row breaks two settings and expects only the failure of the one read first. Changing the
  // order in which load_settings reads its keys therefore changes these results, even if each rule
  // stays the same.
  run({
      {"bind address before config id", {{"BIND_ADDR", "x"}, {"FILE_CONFIG_ID", "x"}},
       failure("BIND_ADDR must be an IP address", {"invalid IP address syntax"})},
      {"base url before config id", {{"FILE_PUBLIC_BASE_URL", "x"}, {"FILE_CONFIG_ID", "x"}},
       failure("FILE_PUBLIC_BASE_URL must start with http:// or https://")},
      {"ttl before cors", {{"ACCESS_TOKEN_TTL_SECONDS", "1"}, {"CORS_ALLOWED_ORIGINS", ","}},
       failure("ACCESS_TOKEN_TTL_SECONDS must be between 60 and 3600 seconds")},
      {"cors before allowlist", {{"CORS_ALLOWED_ORIGINS", ","}, {"IP_ALLOWLIST", "nope"}},
       failure("CORS_ALLOWED_ORIGINS must contain at least one origin")},
      {"empty user name before port and bind", {{"ADMIN_USERNAME", ""}, {"BIND_ADDR", "x"}},
       failure("ADMIN_USERNAME must not be empty")},
  });
}

TEST_F(SettingsTest, ReadingCreatesNoDirectory) {
  const fs::path nested = temp_.path() / "a" / "b" / "c";
  auto settings = load({{"FILE_STORAGE_DIR", nested.string()}});
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  EXPECT_EQ(settings->file_storage_dir, nested);
  // Looks at the topmost missing directory, since creating any part of a/b/c would have to create
  // "a" first.
  EXPECT_FALSE(fs::exists(temp_.path() / "a"));
}

TEST_F(SettingsTest, StorageDirectoryIsCreatedWithItsParentsOrNamesThePathAndTheOsError) {
  const fs::path nested = temp_.path() / "a" / "b" / "c";
  auto settings = load({{"FILE_STORAGE_DIR", nested.string()}});
  ASSERT_TRUE(settings.has_value()) << settings.error().text;
  // Creation is a separate step that takes the loaded settings. It makes the missing parents too,
  // and it succeeds again on the second call below, as a service needs when it restarts with its
  // directory already in place.
  ASSERT_TRUE(storage::create_storage_dir(*settings).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(storage::create_storage_dir(*settings).has_value()) << "an existing directory is fine";

  // A regular file used as a parent directory makes creation fail for every user. A directory
  // without write permission would not do, because root is not held back by it.
  const fs::path file = temp_.path() / "plain-file";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next step uses its path.
  std::ofstream(file) << "x";
  const fs::path below_file = file / "uploads";
  // Loading still succeeds here, because the path is not looked at until creation.
  auto below = load({{"FILE_STORAGE_DIR", below_file.string()}});
  ASSERT_TRUE(below.has_value()) << below.error().text;
  auto created = storage::create_storage_dir(*below);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text, "create FILE_STORAGE_DIR " + below_file.string());
  // The expected cause is taken from the standard library's text for "not a directory", so the
  // system's wording is not written into the test.
  EXPECT_EQ(created.error().causes,
            std::vector<std::string>{std::make_error_code(std::errc::not_a_directory).message()});
}

// The real binary creates the directory once every setting is read and
// before it connects to the database.
TEST_F(SettingsTest, StartUpCreatesTheStorageDirectoryAfterTheSettingsBeforeTheDatabase) {
  using namespace std::chrono_literals;
  const fs::path nested = temp_.path() / "a" / "b" / "c";
  const std::string dead = "postgresql://postgres@127.0.0.1:" + std::to_string(testing::free_port()) + "/none";
  // Starts with a valid storage directory and a lifetime below the minimum of 60, so the first run
  // must stop at the settings. The map is then changed between runs to let start-up get one step
  // further.
  std::map<std::string, std::string> environment = {{"DATABASE_URL", dead},
                                                    {"ADMIN_PASSWORD", strong_password},
                                                    {"FILE_STORAGE_DIR", nested.string()},
                                                    {"ACCESS_TOKEN_TTL_SECONDS", "1"},
                                                    {"PATH", "/usr/bin:/bin"}};
  {
    testing::ServiceProcess bad_setting(environment);
    ASSERT_EQ(bad_setting.wait_exit(30s), 1);
    EXPECT_EQ(bad_setting.errors(), "Error: ACCESS_TOKEN_TTL_SECONDS must be between 60 and 3600 seconds\n");
    // The directory is missing although its own setting was valid, which shows that creation does
    // not happen while settings are still being read.
    EXPECT_FALSE(fs::exists(temp_.path() / "a"));
  }
  // Removing the key brings back the default lifetime of 900, so the next run gets past the
  // settings and reaches the database that does not answer.
  environment.erase("ACCESS_TOKEN_TTL_SECONDS");
  {
    testing::ServiceProcess no_database(environment);
    ASSERT_EQ(no_database.wait_exit(60s), 1);
    // Only the first line is fixed. The cause lines after it come from the failed connection and
    // may vary, so they are shown on failure but not compared.
    EXPECT_TRUE(no_database.errors().starts_with("Error: connect postgres\n")) << no_database.errors();
    EXPECT_TRUE(fs::is_directory(nested));
  }
  const fs::path file = temp_.path() / "plain-file";
  std::ofstream(file) << "x";
  environment["FILE_STORAGE_DIR"] = (file / "uploads").string();
  // The database address is still the dead one, yet the error is about the directory. With the run
  // before, this fixes the order from both sides: creation happens first, and its failure stops
  // start-up before any connection error.
  testing::ServiceProcess unusable(environment);
  ASSERT_EQ(unusable.wait_exit(30s), 1);
  EXPECT_EQ(unusable.errors(), "Error: create FILE_STORAGE_DIR " + (file / "uploads").string() +
                                   "\n\nCaused by:\n    " +
                                   std::make_error_code(std::errc::not_a_directory).message() + "\n");
}

// ---- The tables against the documents ----

std::string source_file(const char* relative) {
  std::ifstream in(fs::path(TARNWICK_SOURCE_DIR) / relative);
  std::stringstream text;
  // If the file cannot be opened, nothing is copied and the result is an empty string. The tests
  // below then report every setting as missing from the document, so a wrong path shows up as a
  // long list of failures.
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsTables, EveryKeyOnceWithADescriptionAndAKnownOwner) {
  std::set<std::string_view> keys;
  for (const SettingInfo& row : all_settings()) {
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(keys.insert(row.key).second) << "listed twice";
    // The same key pattern is used by the README and env-example expressions below. A key that
    // broke it could not be found in either document.
    EXPECT_TRUE(std::regex_match(std::string(row.key), std::regex("[A-Z][A-Z0-9_]*")));
    EXPECT_FALSE(row.description.empty());
    EXPECT_EQ(row.description.find('\n'), std::string_view::npos);
    // A module that brings its own settings table has to be added to this list of owners.
    EXPECT_TRUE(std::set<std::string_view>({"host", "auth", "storage", "content", "api"}).contains(row.owner));
    EXPECT_FALSE(row.required && row.default_value) << "a required setting has no default";
    EXPECT_FALSE(shown_default(row).empty());
  }
}

// The README's settings table: one line per row of the tables, in their
// order, each with the row's default ("`VALUE`", "`VALUE` (NOTE)" or the
// note alone).
TEST(SettingsTables, ReadmeTableListsEverySettingWithItsDefault) {
  const std::string readme = source_file("README.md");
  // Captures the key and the default cell of a table line. A line beginning "| `KEY` | `5` |"
  // gives KEY and "`5`", with the backticks kept. The match stops at the bar after the default, so
  // the newline before the next line is still there for the next match.
  const std::regex line(R"(\n\| `([A-Z][A-Z0-9_]*)` \| ([^|]*) \|)");
  std::map<std::string, std::string> documented;
  std::vector<std::string> order;
  // The iterator refers to the text and the expression without copying them, so both must be named
  // variables that outlive the loop.
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), line); it != std::sregex_iterator(); ++it) {
    // A key listed twice overwrites its first entry here but appears twice in order, so the
    // comparison at the end of the test catches it.
    documented[(*it)[1]] = (*it)[2];
    order.push_back((*it)[1]);
  }
  std::vector<std::string> expected_order;
  for (const SettingInfo& row : all_settings()) {
    const std::string key(row.key);
    expected_order.push_back(key);
    // A required setting shows the word "required", and a setting without a default value shows
    // its note alone. When there is a default value, the block below replaces this text.
    std::string shown = row.required ? "required" : std::string(row.default_note);
    if (row.default_value) {
      shown = "`" + std::string(*row.default_value) + "`";
      if (!row.default_note.empty()) shown += " (" + std::string(row.default_note) + ")";
    }
    // The key is looked up with contains first because operator[] would insert an empty entry for
    // a missing key and hide the clearer message.
    if (!documented.contains(key)) ADD_FAILURE() << key << " is missing from the README's settings table";
    else EXPECT_EQ(documented[key], shown) << "the README's default of " << key;
    // Matched keys are taken out, so whatever is left after the loop is documented in the README
    // but known to no table.
    documented.erase(key);
  }
  for (const auto& [key, shown] : documented) ADD_FAILURE() << "the README documents " << key << ", no table has it";
  EXPECT_EQ(order, expected_order) << "the README lists the settings in their reading order";
}

// Every key of deploy/api.env.example, set or commented out, is a setting,
// every setting is there, and the example's values together pass the rules.
TEST(SettingsTables, EnvExampleNamesEverySettingWithAcceptedValues) {
  const std::string example = source_file("deploy/api.env.example");
  // Accepts a key at the start of a line or directly after "#", so a commented-out "#KEY=value"
  // counts as an entry while prose such as "# KEY=value", with a space, does not. The value ends
  // before the newline, which the next match needs as its start.
  const std::regex line(R"((?:^|\n)#?([A-Z][A-Z0-9_]*)=([^\n]*))");
  EnvMap values;
  for (auto it = std::sregex_iterator(example.begin(), example.end(), line); it != std::sregex_iterator(); ++it)
    values[(*it)[1]] = (*it)[2];
  // Begins with every key found in the example. The loop removes those that belong to a setting,
  // and the remaining ones have no table.
  std::set<std::string> unknown;
  for (const auto& [key, value] : values) unknown.insert(key);
  for (const SettingInfo& row : all_settings()) {
    // erase returns how many keys it removed, so 0 means that the example does not name this
    // setting.
    if (!unknown.erase(std::string(row.key))) ADD_FAILURE() << row.key << " is missing from deploy/api.env.example";
  }
  for (const std::string& key : unknown) ADD_FAILURE() << "deploy/api.env.example sets " << key << ", no table has it";

  // An empty password would fail the 8-byte minimum, and since loading stops at the first failure,
  // the values read after it would go unchecked.
  values["ADMIN_PASSWORD"] = strong_password;  // left empty on purpose
  // The commented-out values are loaded as well, so they must pass the rules too. They go in
  // exactly as written, without parse_dotenv: quotes or a trailing comment in the example would
  // become part of the value.
  auto settings = load_settings(map_reader(values));
  EXPECT_TRUE(settings.has_value()) << settings.error().text;
}

TEST(StartupErrorFormat, ChainIsPrintedLikeTheUsualErrorReport) {
  EXPECT_EQ(format_startup_error({"database health check", {}}), "Error: database health check\n");
  EXPECT_EQ(format_startup_error({"DATABASE_URL is required", {"environment variable not found"}}),
            "Error: DATABASE_URL is required\n\nCaused by:\n    environment variable not found\n");
  // Two or more causes are numbered from 0, and a line break at the end of a cause is dropped, so
  // no blank line appears in the report.
  EXPECT_EQ(format_startup_error({"connect postgres", {"pool timed out", "connection refused\n"}}),
            "Error: connect postgres\n\nCaused by:\n    0: pool timed out\n    1: connection refused\n");
  // A single cause gets no number, but each of its lines is indented by four spaces.
  EXPECT_EQ(format_startup_error({"connect postgres", {"server closed\nunexpectedly\n"}}),
            "Error: connect postgres\n\nCaused by:\n    server closed\n    unexpectedly\n");
  // Further lines of a numbered cause are indented by seven spaces, four plus the width of "0: ",
  // so they line up with the text above.
  EXPECT_EQ(format_startup_error({"x", {"a\nb", "c"}}), "Error: x\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(SettingText, ListSyntaxSplitsAtCommasSemicolonsAndUnicodeWhitespace) {
  EXPECT_EQ(split_setting_list("a,,b; c\u00a0d\u2003e\nf"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(split_setting_list(" \u3000,;"), std::vector<std::string>{});
  EXPECT_EQ(split_setting_list("x\u00e9y"), std::vector<std::string>{"x\u00e9y"});  // é is not a separator
}

// ---- .env files ----

struct DotenvCase {
  const char* name;
  // Being a C string, the content ends at its first NUL byte, so that case cannot be a row and is
  // tested separately after the loop.
  const char* content;
  std::optional<DotenvEntries> expected;  // nullopt: the file is rejected
};

TEST(Dotenv, Parsing) {
  // Parsing is all or nothing: one bad line rejects the file even with good lines around it. A "#"
  // starts a comment only at the start of a line or after a blank, so "A=a#b" keeps its value
  // whole and "A=1  # note" gives "1". In the byte-order mark row the literal is split in two
  // because \xBF followed by A would be read as one longer hex escape.
  const std::vector<DotenvCase> cases = {
      {"assignments", "A=1\nB=two\n", DotenvEntries{{"A", "1"}, {"B", "two"}}},
      {"no final newline", "A=1", DotenvEntries{{"A", "1"}}},
      {"comments and blank lines", "# heading\n\n   \n  A=1  # note\n#B=2", DotenvEntries{{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB=2", DotenvEntries{{"A", "1"}, {"B", "2"}}},
      {"key named export", "export=1", DotenvEntries{{"export", "1"}}},
      {"blanks around equals", "A = spaced out ", DotenvEntries{{"A", "spaced out"}}},
      {"empty value", "A=\nB=", DotenvEntries{{"A", ""}, {"B", ""}}},
      {"hash inside unquoted value", "A=a#b\nB=#secret", DotenvEntries{{"A", "a#b"}, {"B", "#secret"}}},
      {"crlf lines", "A=1\r\nB=2\r\n", DotenvEntries{{"A", "1"}, {"B", "2"}}},
      {"single quotes are literal", "A='x # y \\n' # c", DotenvEntries{{"A", "x # y \\n"}}},
      {"double quotes with escapes", "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$HOME\"",
       DotenvEntries{{"A", "l1\nl2\t\"q\" \\ $HOME"}}},
      {"quoted value spanning lines", "A='one\ntwo'\nB=3", DotenvEntries{{"A", "one\ntwo"}, {"B", "3"}}},
      {"dotted key", "app.name=x", DotenvEntries{{"app.name", "x"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "A=1", DotenvEntries{{"A", "1"}}},
      {"duplicates kept in order", "A=1\nA=2", DotenvEntries{{"A", "1"}, {"A", "2"}}},
      {"line without equals", "A=1\nnot an assignment\nB=2", std::nullopt},
      {"bare key", "A", std::nullopt},
      {"key starting with a digit", "1A=x", std::nullopt},
      {"key with dash", "MY-KEY=x", std::nullopt},
      {"unterminated double quote", "A=\"open\nB=2", std::nullopt},
      {"unterminated single quote", "A='open", std::nullopt},
      {"text after closing quote", "A='x' y", std::nullopt},
      {"unknown escape", "A=\"\\q\"", std::nullopt},
      {"export without assignment", "export A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dotenv(c.content), c.expected);
  }
  // The explicit length keeps the NUL in the input. Built from the pointer alone, the view would
  // end after three bytes and be the valid "A=1".
  EXPECT_EQ(parse_dotenv(std::string_view("A=1\0", 4)), std::nullopt);  // NUL cannot enter the environment
}

class DotenvFile : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so these tests use names that no setting has.
  static constexpr const char* from_file = "TARNWICK_DOTENV_TEST_FROM_FILE";
  static constexpr const char* preset = "TARNWICK_DOTENV_TEST_PRESET";

  // Clearing before the test guards against variables inherited from the shell, and clearing
  // afterwards keeps a test's values from reaching later ones.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    ::unsetenv(from_file);
    ::unsetenv(preset);
  }
  static void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }
  static std::optional<std::string> get(const char* key) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // the environment changes. A null pointer becomes nullopt, which keeps an unset variable apart
    // from an empty one.
    const char* value = std::getenv(key);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  TempDir temp_;
};

TEST_F(DotenvFile, NearestFileFillsOnlyUnsetKeys) {
  const fs::path start = temp_.path() / "project" / "bin";
  fs::create_directories(start);
  fs::create_directory(start / ".env");  // a directory of that name is passed over
  write(temp_.path() / "project" / ".env",
        std::string(from_file) + "=from file\n" + preset + "=from file\n");
  // Both files set the same key, so the value found afterwards tells which one won: the search
  // goes up from project/bin, and the nearer file in project must prevail over this one.
  write(temp_.path() / ".env", std::string(from_file) + "=outer file\n");
  ::setenv(preset, "from environment", 1);

  load_dotenv_from(start);

  EXPECT_EQ(get(from_file), "from file");
  // The file also names this key, but a variable that is already set keeps its value, so the real
  // environment overrides .env.
  EXPECT_EQ(get(preset), "from environment");
}

TEST_F(DotenvFile, MalformedFileIsIgnoredEntirely) {
  // The first line is valid by itself and would set the variable to "1". It must stay unset
  // because of the broken second line, so a damaged file never leaves a half-applied
  // configuration.
  write(temp_.path() / ".env", std::string(from_file) + "=1\nthis line is broken\n");
  load_dotenv_from(temp_.path());
  EXPECT_EQ(get(from_file), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
