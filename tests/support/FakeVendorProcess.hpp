#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempDir.hpp"

namespace kestrov::test {

// The loopback fake of the vendor (kestrov-fake-vendor) as a child of the
// test. Its standard input is a pipe that only this object holds, so the fake
// ends when the object closes it, and also when the test process dies. Its
// standard error, one line per answered request, goes to a file that the test
// can read at any time.
class FakeVendorProcess {
 public:
  // Starts `executable` with `options` and waits at most `timeout` for its
  // "listening on http://127.0.0.1:PORT" line. Throws std::runtime_error
  // (with what the fake wrote on standard error) when it does not come.
  FakeVendorProcess(const std::filesystem::path& executable,
                    const std::vector<std::string>& options,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the fake's standard input and reaps it; one that does not end
  // within a few seconds is killed.
  ~FakeVendorProcess();
  FakeVendorProcess(const FakeVendorProcess&) = delete;
  FakeVendorProcess& operator=(const FakeVendorProcess&) = delete;

  // "http://127.0.0.1:PORT", the origin of both of the fake's endpoints.
  const std::string& baseUrl() const { return baseUrl_; }
  // Everything the fake has written on standard error so far.
  std::string requestLog() const;
  // How many lines of the request log contain `what` ("GET /api/oauth/usage").
  int requestCount(std::string_view what) const;

 private:
  void stop();

  TempDir dir_;
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string baseUrl_;
};

// Runs a command-line tool to its end with standard output discarded (its
// standard error is the test's) and returns its exit status, or -1 when it
// could not be started, was killed, or did not end within `timeout`.
int runTool(const std::vector<std::string>& argv,
            std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace kestrov::test
