/*
 * Runs the start-up checks one after another and prints a line for each, without serving.
 * run_config_check loads the environment, then the settings and the storage directory, and stops
 * there if either fails. Otherwise it runs the database checks on a temporary I/O thread and then
 * tests the storage directory, even when the database failed. All results go through one Report,
 * which masks secrets and remembers whether anything failed; that decides the exit status.
 */
#include "config_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/dotenv.hpp"
#include "host/env_reader.hpp"
#include "host/io_threads.hpp"
#include "host/logging.hpp"
#include "storage/storage_dir_check.hpp"
#include "host/pg/pool.hpp"
#include "settings_list.hpp"
#include "startup_database.hpp"
#include "startup_indexes.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The password parts of DATABASE_URL ("user:PASSWORD@" and
// "password=PASSWORD") and ADMIN_PASSWORD, as given.
std::vector<std::string> secrets(const EnvReader& env) {
  std::vector<std::string> found;
  if (auto admin = env("ADMIN_PASSWORD"); admin && !admin->empty()) found.push_back(*admin);
  const std::string url = env("DATABASE_URL").value_or("");
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const std::string_view rest = std::string_view(url).substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user_info = authority.substr(0, at);
      if (const auto colon = user_info.find(':'); colon != std::string_view::npos && colon + 1 < user_info.size())
        found.emplace_back(user_info.substr(colon + 1));
    }
  }
  for (std::size_t at = url.find("password="); at != std::string::npos; at = url.find("password=", at + 1)) {
    const std::size_t start = at + 9;
    const std::size_t end = url.find_first_of("& ", start);
    if (end != start) found.push_back(url.substr(start, end == std::string::npos ? end : end - start));
  }
  return found;
}

class Report {
 public:
  explicit Report(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  void ok(std::string_view check) { std::printf("ok   %.*s\n", static_cast<int>(check.size()), check.data()); }
  // Masking comes before the whitespace is flattened, since a secret containing a tab or newline
  // would no longer match afterwards. Flattening keeps a multi-line database message on the one
  // line promised per check.
  void fail(std::string_view check, std::string reason) {
    failed_ = true;
    for (const std::string& secret : secrets_)
      for (std::size_t at = reason.find(secret); at != std::string::npos; at = reason.find(secret, at + 3))
        reason.replace(at, secret.size(), "***");
    for (char& c : reason)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    std::printf("FAIL %.*s: %s\n", static_cast<int>(check.size()), check.data(), reason.c_str());
  }
  // Joins the causes to the text first, as in "cannot connect: timeout", so that masking covers
  // them as well.
  void fail(std::string_view check, const StartupError& error) {
    std::string reason = error.text;
    for (const std::string& cause : error.causes) reason += ": " + cause;
    fail(check, std::move(reason));
  }
  bool failed() const { return failed_; }

 private:
  std::vector<std::string> secrets_;
  bool failed_ = false;
};

asio::awaitable<void> check_database(http::IoThreads& threads, const Settings& settings, Report& report) {
  // Without a pool the other database checks cannot run, so they print no line at all.
  auto pool = co_await open_checked_pool(threads.executors(), settings);
  if (!pool) {
    report.fail("database", pool.error());
    co_return;
  }
  report.ok("database");

  // A returned value is the problem found; an empty one means the row is fine. The index check
  // follows in either case.
  if (auto admin = co_await check_admin_row(**pool)) report.fail("administrator row", *admin);
  else report.ok("administrator row");

  // Two different failures share this line: the query itself failing, and a query that worked but
  // found indexes missing.
  const auto missing = co_await missing_indexes(*pool);
  if (!missing) report.fail("indexes", "could not check: " + missing.error().message);
  else if (const auto warning = missing_indexes_warning(*missing)) report.fail("indexes", *warning);
  else report.ok("indexes");
  (*pool)->close();
}

// The database checks on a request thread of their own, as start-up runs
// them.
void run_database_checks(const Settings& settings, Report& report) {
  http::IoThreads threads(1);
  // The coroutine and this handler hold references to locals and parameters of the enclosing
  // function, which stay valid because run() blocks until stop() is called here, after the
  // coroutine has ended. Exceptions arrive as a pointer and are reported without their text.
  asio::co_spawn(threads.context(0), check_database(threads, settings, report), [&](std::exception_ptr thrown) {
    if (thrown) report.fail("database", "the check failed unexpectedly");
    threads.stop();
  });
  threads.run();
}

}  // namespace

int run_config_check() {
  // Comes before the first look at the environment, so the log filter and the settings are both
  // read after the .env file.
  load_dotenv();
  const char* filter = std::getenv("VORN_LOG");
  log::install(filter ? std::optional<std::string>(filter) : std::nullopt);
  const EnvReader env = process_env_reader();
  // Collects the secrets before the settings are loaded, so that even a settings error is masked.
  Report report(secrets(env));
  if (auto format = load_log_format(env)) log::set_format(*format);

  auto settings = load_settings(env);
  if (!settings) {
    report.fail("settings", settings.error());
    return 1;
  }
  // Start-up creates the storage directory right after reading the
  // settings; a directory it cannot create counts as a setting's failure.
  if (auto created = storage::create_storage_dir(*settings); !created) {
    report.fail("settings", created.error());
    return 1;
  }
  report.ok("settings");

  run_database_checks(*settings, report);

  if (auto problem = storage::storage_dir_problem(settings->file_storage_dir))
    report.fail("storage directory", *problem + " (" + settings->file_storage_dir.string() + ")");
  else report.ok("storage directory");

  // Output to a pipe or file is buffered, so the lines are pushed out before the status is
  // returned.
  std::fflush(stdout);
  return report.failed() ? 1 : 0;
}

}  // namespace tarnwick
