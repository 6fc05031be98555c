#pragma once

#include <string>

namespace kestrov::test {

// Redirects file descriptor 2 into a temporary file while alive, so a test
// can check the exact bytes the program writes to standard error.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error since construction.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace kestrov::test
