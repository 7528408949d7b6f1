// The command line of the real binary: --version, --help, unknown arguments,
// and --check-config against a good and several broken set-ups.

#include <gtest/gtest.h>

#include <sstream>

#include "host/embedded.hpp"
#include "settings_list.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Runs the service binary as a child process with chosen arguments and environment, then judges it
// by its exit status and by the text on its two output streams. Each test goes through run, which
// returns a Finished. The CheckConfig tests also need a PostgreSQL server: their set-up makes a
// fresh database, environment turns its URL into settings, and the test may break something before
// the check runs. This password is handed over as ADMIN_PASSWORD and later searched for in the
// output, so it must be text that would not turn up there for another reason.
constexpr auto admin_password = "an-admin-password-nobody-may-see";

// A status of -1 means the wait gave no exit status, so it matches none of the 0, 1 or 2 the tests
// expect.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

Finished run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {}) {
  auto with_path = environment;
  // emplace keeps a PATH the caller already put in the map; the default only fills the gap.
  with_path.emplace("PATH", "/usr/bin:/bin");
  ServiceProcess process(with_path, {.arguments = arguments});
  const auto status = process.wait_exit(60s);
  return {status.value_or(-1), process.output(), process.errors()};
}

TEST(CommandLine, VersionPrintsTheEmbeddedVersionAndCommit) {
  const Finished version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            "tarnwick-api " + std::string(embedded::version) + " (" + std::string(embedded::commit) + ")\n");
  // The comparison above would also hold for an empty commit, printed as "()", so that is ruled
  // out separately.
  EXPECT_FALSE(embedded::commit.empty());
  EXPECT_EQ(version.err, "");
}

TEST(CommandLine, HelpNamesEveryFlag) {
  for (const char* flag : {"--help", "-h"}) {
    const Finished help = run({flag});
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_TRUE(help.out.starts_with("Usage: tarnwick-api")) << help.out;
    for (const char* named : {"--version", "--help", "--check-config", "--openapi"})
      EXPECT_NE(help.out.find(named), std::string::npos) << named;
    EXPECT_EQ(help.err, "");
  }
}

// One line per setting, "  KEY  default: VALUE  description" (or
// "required"), in reading order, and no other line shaped like one.
TEST(CommandLine, HelpListsEverySettingWithItsDefaultAndDescription) {
  const Finished help = run({"--help"});
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> setting_lines;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 2 && line.starts_with("  ") && line[2] >= 'A' && line[2] <= 'Z') setting_lines.push_back(line);
  const std::vector<SettingInfo> settings = all_settings();
  // This has to stop the test, since the loop uses one index for both lists and would read past
  // the end of a shorter setting_lines.
  ASSERT_EQ(setting_lines.size(), settings.size()) << help.out;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const SettingInfo& setting = settings[i];
    SCOPED_TRACE(setting.key);
    const std::string& line = setting_lines[i];
    // The two spaces after the key keep a longer key that merely begins with this one from
    // matching.
    EXPECT_TRUE(line.starts_with("  " + std::string(setting.key) + "  ")) << line;
    const std::string shown = setting.required ? "required" : "default: " + shown_default(setting);
    EXPECT_NE(line.find("  " + shown + "  " + std::string(setting.description)), std::string::npos) << line;
  }
  EXPECT_NE(help.out.find("  DATABASE_URL  "), std::string::npos);
  // The loop takes its expected text from all_settings, so this literal also pins one default and
  // its wording independently of that list.
  EXPECT_NE(help.out.find("  default: 10  size of the database connection pool"), std::string::npos) << help.out;
}

TEST(CommandLine, AnythingElseIsAUsageErrorWithoutServing) {
  // Would serve (and fail for want of DATABASE_URL with status 1) if the
  // arguments were ignored.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"serve"}, {"--version", "--help"}, {"--check-config", "extra"}, {""}, {"--VERSION"}};
  // Both known flags together, an extra word after a valid flag, an empty argument and the wrong
  // case all count as unknown. No case may be an empty list, because front() is read for the
  // failure message.
  for (const auto& arguments : cases) {
    const Finished wrong = run(arguments);
    EXPECT_EQ(wrong.status, 2) << arguments.front();
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("unknown argument"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("Usage: tarnwick-api"), std::string::npos) << wrong.err;
  }
}

class CheckConfig : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so no database is requested without a server and the test body
  // does not run.
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
    url = fresh_database("command_line_test");
  }

  // The URL is a parameter, not the member, so that a case can pass one that leads nowhere.
  std::map<std::string, std::string> environment(const std::string& database_url) const {
    return {{"DATABASE_URL", database_url},
            {"ADMIN_PASSWORD", admin_password},
            {"PORT", "1"},  // never bound: nothing serves
            {"FILE_STORAGE_DIR", "uploads"}};
  }

  std::string url;
};

TEST_F(CheckConfig, AllChecksPassAndNothingInTheDatabaseChanges) {
  // A foreign session that start-up would revoke, and a missing index that
  // only start-up's warning names: the check must leave both alone.
  run_sql(url, R"sql(
    INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, scopes,
      expires_time, create_time, update_time, creator, updater, deleted) VALUES
      (1, 'foreign', 'r1', 1, 2, 'default', '[]', now(), now(), now(), 'legacy', 'legacy', 0);
  )sql");
  const Finished check = run({"--check-config"}, environment(url));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // One string spanning all five lines checks their order and that nothing stands between them.
  EXPECT_NE(check.out.find("ok   settings\nok   database\nok   administrator row\nok   indexes\n"
                           "ok   storage directory\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("FAIL"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("Tarnwick Vorn API starting"), std::string::npos) << check.out;
  EXPECT_EQ(query_value(url, "SELECT count(*) FROM system_oauth2_access_token"), "1");
}

TEST_F(CheckConfig, EachBrokenSetUpFailsWithItsLineAndNoSecret) {
  const std::string url_password = "url-password-nobody-may-see";
  // The password goes into the URL unescaped, so it must stay free of characters such as '@' or
  // '/'.
  const auto dead = "postgresql://postgres:" + url_password + "@127.0.0.1:" + std::to_string(free_port()) + "/none";
  struct Case {
    const char* name;
    std::string database_url;
    std::string sql;                          // run before the check
    std::map<std::string, std::string> extra;  // settings added
    std::string line;                          // the start of the FAIL line expected
  };
  // Each case copies url as it is now, while the loop assigns url again after every case. The SQL
  // runs against the new value and the check against the copy, so fresh_database must return the
  // same URL for the same name. An expected line ending in a newline pins the whole message; the
  // others stop before text that may vary.
  const std::vector<Case> cases = {
      {"unreachable database", dead, "", {}, "FAIL database: connect postgres: "},
      {"admin row missing", url, "DELETE FROM system_users WHERE id=1", {},
       "FAIL administrator row: system_users id=1 is required for the configured admin account\n"},
      {"index missing", url, "DROP INDEX zem_screen_live_time_idx", {},
       "FAIL indexes: the database lacks 1 index the service's statements need (zem_screen_live_time_idx)"},
      {"storage directory unusable", url, "", {{"FILE_STORAGE_DIR", "/dev/null/uploads"}},
       "FAIL settings: create FILE_STORAGE_DIR /dev/null/uploads: "},
      {"bad setting", url, "", {{"ACCESS_TOKEN_TTL_SECONDS", "5"}},
       "FAIL settings: ACCESS_TOKEN_TTL_SECONDS must be between 60 and 3600 seconds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) run_sql(url, c.sql);
    auto settings = environment(c.database_url);
    // Assignment through [] matters: FILE_STORAGE_DIR is already set to "uploads", and insert
    // would leave that value in place.
    for (const auto& [key, value] : c.extra) settings[key] = value;
    const Finished check = run({"--check-config"}, settings);
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find(c.line), std::string::npos) << check.out;
    // Both passwords are looked for in every case, though only the unreachable URL contains the
    // second.
    for (const std::string& secret : {std::string(admin_password), url_password}) {
      EXPECT_EQ(check.out.find(secret), std::string::npos) << check.out;
      EXPECT_EQ(check.err.find(secret), std::string::npos) << check.err;
    }
    // Undoes the deleted row or dropped index, which would otherwise make the following cases fail
    // for the wrong reason.
    url = fresh_database("command_line_test");
  }
}

}  // namespace
}  // namespace tarnwick::testing
