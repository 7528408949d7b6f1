#pragma once
// Runs the service binary as a child process with a chosen environment and
// its output captured, for start-up and shutdown tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnwick::testing {

struct ProcessOptions {
  std::vector<std::string> arguments;  // after the program name
  // Listening sockets handed over as a service manager does: they become
  // descriptors 3, 4, ... of the child, with LISTEN_FDS set to their count
  // and LISTEN_PID to the child's process id.
  std::vector<int> listen_fds;
};

class ServiceProcess {
 public:
  // Starts TARNWICK_BINARY in a fresh temporary working directory (so no
  // .env of the developer's is picked up) with exactly `environment`.
  explicit ServiceProcess(const std::map<std::string, std::string>& environment,
                          const ProcessOptions& options = {});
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
