#pragma once
// The command line. Without arguments the process serves; otherwise:
//
//   --version       "tarnwick-api VERSION (COMMIT)" on standard output, exit 0
//   --help, -h      the usage text and every setting with its default and
//                   description on standard output, exit 0
//   --check-config  the start-up checks without serving (config_check.hpp);
//                   exit 0 when all pass, 1 otherwise
//
// Anything else: the usage text on standard error, exit 2.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

enum class Command { serve, version, help, check_config, openapi };

// The command `arguments` (argv without the program name) ask for; the
// offending argument when they make no sense.
std::expected<Command, std::string> parse_command_line(std::span<const std::string_view> arguments);

std::string version_line();  // without a newline
std::string usage_text();    // ends with a newline
std::string help_text();     // the usage text, then one line per setting

// Runs every command but serving: its exit status, or nullopt when the
// process is to serve.
std::optional<int> run_command_line(int argc, char** argv);

}  // namespace tarnwick
