#pragma once
// Runs the service binary as a child process with a chosen environment and
// its output captured, for start-up and shutdown tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tarnwick::testing {

class ServiceProcess {
 public:
  // Starts TARNWICK_BINARY in a fresh temporary working directory (so no
  // .env of the developer's is picked up) with exactly `environment`.
  explicit ServiceProcess(const std::map<std::string, std::string>& environment);
  ~ServiceProcess();

  // Waits for the process to end; nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Waits until standard output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int signo);

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  const std::string& directory() const { return directory_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string directory_;
  std::optional<int> exit_status_;
};

// A TCP port nothing listens on right now.
unsigned short free_port();

}  // namespace tarnwick::testing
