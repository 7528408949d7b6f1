#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <utility>

namespace tarnwick::testing {

StdoutCapture::StdoutCapture() : file_(std::tmpfile()) {
  std::fflush(stdout);
  // Close-on-exec: a process started meanwhile (pg_ctl starting the server)
  // must not keep the real standard output open, or whoever reads it (ctest)
  // waits for that process to end.
  saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  ::fcntl(::fileno(file_), F_SETFD, FD_CLOEXEC);
  ::dup2(::fileno(file_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  restore();
  std::fclose(file_);
}

std::string StdoutCapture::text() {
  // Descriptor 1 shares this file offset, so reading must continue to the end or later writes
  // would overwrite captured text.
  std::rewind(file_);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
  return out;
}

std::vector<std::string> StdoutCapture::lines() {
  std::istringstream stream(text());
  std::vector<std::string> out;
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

std::vector<std::string> StdoutCapture::lines_with(std::string_view part) {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

void StdoutCapture::restore() {
  // Makes a second call harmless, such as the destructor's after an explicit restore.
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace tarnwick::testing
