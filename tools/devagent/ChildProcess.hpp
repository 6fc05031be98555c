#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrov::devagent {

// How a child process ended.
struct ProcessStatus {
  std::optional<int> exitStatus;  // set when it exited normally
  std::optional<int> signal;      // set when a signal ended it
  // "exited with status 3", "was killed by signal 9 (Killed)".
  std::string describe() const;
};

// A started executable with its standard output always captured (it is
// expected to stay empty) and its standard error captured or passed through.
// Standard input is /dev/null. The child runs in a process group of its own,
// so a terminal's Ctrl-C reaches only the parent, which then ends the
// conversation in an orderly way.
class ChildProcess {
 public:
  struct Options {
    std::filesystem::path executable;
    std::filesystem::path workingDirectory;
    // Applied over the parent's environment in order; nullopt unsets.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    bool captureStandardError = true;
  };

  // Starts the executable. Throws AgentError when it cannot be started (the
  // working directory cannot be entered, the file cannot be executed).
  explicit ChildProcess(const Options& options);
  // Stops the child if it still runs (SIGTERM, then SIGKILL) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The status once the child has ended (reaps it); nullopt while it runs.
  std::optional<ProcessStatus> poll();
  // Waits at most `timeout` for the child to end.
  std::optional<ProcessStatus> waitFor(std::chrono::milliseconds timeout);
  // Sends SIGTERM, waits `grace`, then SIGKILL; returns the reaped status.
  ProcessStatus stop(std::chrono::milliseconds grace);

  // Everything the child wrote so far; standard error is empty when it is
  // passed through.
  std::string standardError() const;
  std::string standardOutput() const;
  // Waits (bounded) for the output pipes to reach end of file, so that the
  // texts above are complete once the child has ended.
  void finishOutput(std::chrono::milliseconds timeout);

 private:
  void drain();

  int pid_ = -1;
  std::optional<ProcessStatus> status_;
  int outFd_ = -1;
  int errFd_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  bool outputDone_ = false;
  std::atomic<bool> stopDraining_{false};
  std::thread drainer_;
};

}  // namespace kestrov::devagent
