#include "support/process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

namespace tarnwick::testing {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServiceProcess::ServiceProcess(const std::map<std::string, std::string>& environment,
                               const ProcessOptions& options) {
  char pattern[] = "/tmp/tarnwick-process-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  std::vector<std::string> entries;
  for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
  // The child's own pid is known only after fork, where nothing may
  // allocate: its digits are written into this entry in place.
  constexpr std::string_view pid_prefix = "LISTEN_PID=";
  const bool passing = !options.listen_fds.empty();
  if (passing) {
    entries.push_back("LISTEN_FDS=" + std::to_string(options.listen_fds.size()));
    entries.push_back(std::string(pid_prefix) + std::string(20, '\0'));
  }
  std::vector<std::string> arguments{TARNWICK_BINARY};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string out_path = directory_ + "/stdout", err_path = directory_ + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(directory_.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    if (passing) {
      // Out of the way first, so that moving one to 3 + i never overwrites
      // another still to be moved.
      int high[16];
      const std::size_t count = std::min<std::size_t>(options.listen_fds.size(), 16);
      for (std::size_t i = 0; i < count; ++i) high[i] = fcntl(options.listen_fds[i], F_DUPFD, 100);
      for (std::size_t i = 0; i < count; ++i) {
        if (high[i] < 0 || dup2(high[i], static_cast<int>(3 + i)) < 0) _exit(127);
        close(high[i]);
      }
      char* pid_text = envp[envp.size() - 2] + pid_prefix.size();
      char digits[20];
      int length = 0;
      for (pid_t pid = getpid(); pid > 0; pid /= 10) digits[length++] = static_cast<char>('0' + pid % 10);
      for (int i = 0; i < length; ++i) pid_text[i] = digits[length - 1 - i];
      pid_text[length] = '\0';
    }
    execve(TARNWICK_BINARY, argv.data(), envp.data());
    _exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  // An empty status means the child was not reaped here. After reaping, the pid may belong to
  // another process and must not be killed.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool ServiceProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // Rereads the whole file each round, so text written in several pieces is still found.
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void ServiceProcess::signal(int signo) { ::kill(pid_, signo); }

std::string ServiceProcess::output() const { return read_file(directory_ + "/stdout"); }
std::string ServiceProcess::errors() const { return read_file(directory_ + "/stderr"); }

unsigned short free_port() {
  boost::asio::io_context ioc;
  // Port 0 lets the kernel choose. The acceptor closes on return, so the port is not reserved for
  // the caller.
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace tarnwick::testing
