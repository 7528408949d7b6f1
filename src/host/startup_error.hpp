#pragma once
// A failure that stops the process before it serves: a short context text and
// the chain of underlying causes, printed on standard error as
//   Error: connect postgres
//
//   Caused by:
//       connection refused

#include <string>
#include <vector>

namespace tarnwick {

struct StartupError {
  std::string text;
  std::vector<std::string> causes;  // outermost first
};

// The whole report, ending with a newline. Causes are numbered from 0 only
// when there is more than one; continuation lines of a multi-line cause are
// indented under its first line.
std::string format_startup_error(const StartupError& error);

}  // namespace tarnwick
