#pragma once
// Standard output captured at the file-descriptor level, so that it also
// catches what the log writer sends past the C++ streams.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// Points file descriptor 1 at a temporary file while it lives, or until
// restore().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything in the file so far. Before restore() that is only what the
  // writers flushed themselves: nothing here flushes stdout.
  std::string text();
  // text() as lines, without their line ends.
  std::vector<std::string> lines();
  // The lines that contain `part`.
  std::vector<std::string> lines_with(std::string_view part);
  // Flushes stdout into the file and points file descriptor 1 back.
  void restore();

 private:
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace tarnwick::testing
