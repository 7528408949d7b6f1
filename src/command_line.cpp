/*
 * Turns the program's arguments into one command and runs it, unless that command is to serve.
 * run_command_line drops the program name, lets parse_command_line choose, and either prints, runs
 * the configuration check or builds the API description. An empty optional tells the caller to go
 * on and serve; a number is the exit status.
 */
#include "command_line.hpp"

#include <cstdio>
#include <vector>

#include "api/openapi.hpp"
#include "config_check.hpp"
#include "host/embedded.hpp"
#include "settings_list.hpp"
#include "auth/routes.hpp"
#include "route_table.hpp"

namespace tarnwick {

std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return Command::serve;
  const std::string_view first = arguments.front();
  // At most one argument is accepted, and this is tested before the first is looked at: "--version
  // now" is refused, naming "now".
  if (arguments.size() > 1) return std::unexpected(std::string(arguments[1]));
  if (first == "--version") return Command::version;
  if (first == "--help" || first == "-h") return Command::help;
  if (first == "--check-config") return Command::check_config;
  if (first == "--openapi") return Command::openapi;
  return std::unexpected(std::string(first));
}

std::string version_line() {
  return "tarnwick-api " + std::string(embedded::version) + " (" + std::string(embedded::commit) + ")";
}

std::string usage_text() {
  return "Usage: tarnwick-api [--version | --help | --check-config | --openapi]\n"
         "\n"
         "Without arguments, serves the API until SIGINT, which drains it: requests\n"
         "in progress are answered, then the process exits 0.\n"
         "\n"
         "  --version       print the version and the commit it was built from\n"
         "  --help, -h      print this text\n"
         "  --check-config  read the settings, connect to the database, check the\n"
         "                  administrator's row, the indexes of sql/indexes.sql and\n"
         "                  the storage directory, one line per check; exit 0 when\n"
         "                  all pass, 1 otherwise. Serves nothing, changes nothing\n"
         "                  in the database.\n"
         "  --openapi       print the OpenAPI 3.1 description of the API (the text\n"
         "                  of docs/openapi.json)\n"
         "\n"
         "Settings come from the environment and an optional .env file in the\n"
         "working directory or one of its parents; --help lists them.\n"
         "Under a service manager the process reports readiness and watchdog pings\n"
         "on NOTIFY_SOCKET and serves on a passed socket (LISTEN_FDS).\n";
}

std::string help_text() {
  // The usage text already ends its last line, so the leading newline here leaves one blank line
  // before the settings.
  return usage_text() + "\nSettings (environment variables), in the order they are read:\n" + settings_help_text();
}

std::optional<int> run_command_line(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range past its end. With argc 1 the range is empty, which means serve.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto command = parse_command_line(arguments);
  if (!command) {
    // Prints only the short usage, not the list of settings, and to standard error, so standard
    // output stays empty on a mistake.
    std::fprintf(stderr, "tarnwick-api: unknown argument '%s'\n\n%s", command.error().c_str(), usage_text().c_str());
    return 2;
  }
  switch (*command) {
    case Command::serve:
      return std::nullopt;
    case Command::version:
      std::printf("%s\n", version_line().c_str());
      return 0;
    case Command::help:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case Command::check_config:
      return run_config_check();
    case Command::openapi: {
      // The descriptions do not depend on the settings: defaults serve.
      const auth::SessionConfig sessions;
      const storage::StorageConfig storage;
      const content::ContentConfig content;
      // Needs neither the environment nor a database, so the description can be printed on a
      // machine where the service is not configured.
      const auto routes = route_table({sessions, storage, content});
      const std::string document =
          api::openapi_document(routes, openapi_schemas(), openapi_bodies(), auth::caller_failures);
      std::fputs(document.c_str(), stdout);
      return 0;
    }
  }
  // Each enumerator returns above; this is reached only by a value outside the enumeration.
  return 2;
}

}  // namespace tarnwick
