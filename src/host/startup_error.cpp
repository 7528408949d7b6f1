#include "host/startup_error.hpp"

#include <string_view>

#include "host/trim.hpp"

namespace tarnwick {
namespace {

void append_indented(std::string& out, std::string_view first_prefix, std::string_view text) {
  const std::string continuation(first_prefix.size(), ' ');
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += continuation;
  }
  out += '\n';
}

}  // namespace

std::string format_startup_error(const StartupError& error) {
  std::string out = "Error: ";
  out += error.text;
  out += '\n';
  if (error.causes.empty()) return out;

  out += "\nCaused by:\n";
  const bool numbered = error.causes.size() > 1;
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    std::string prefix = "    ";
    if (numbered) prefix += std::to_string(i) + ": ";
    // Drivers such as libpq end their messages with a newline; the report
    // adds its own line breaks.
    append_indented(out, prefix, trim::trailing(error.causes[i], "\n\r"));
  }
  return out;
}

}  // namespace tarnwick
