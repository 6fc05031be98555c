/*
 * Points file descriptor 2 at an anonymous tmpfile while the object lives and restores the saved
 * original on destruction. stderr is flushed before each switch and before each read, so
 * stdio-buffered output ends up on the correct side.
 */
#include "support/StderrCapture.hpp"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

namespace kestrov::test {

StderrCapture::StderrCapture() {
  FILE* file = tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  // The duplicate keeps the temporary file open after fclose.
  file_ = dup(fileno(file));
  fclose(file);
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(file_);
}

std::string StderrCapture::text() const {
  fflush(stderr);
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the shared file offset alone, so later writes through descriptor 2 keep
    // appending after the text already read.
    ssize_t n = pread(file_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace kestrov::test
