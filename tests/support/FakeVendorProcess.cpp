/*
 * Runs the fake vendor as a child through posix_spawn, with a pipe as its standard input, a pipe
 * as its standard output and a log file as its standard error. The constructor reads the child's
 * first output line to learn its base URL. `stop` is the single teardown path: closing the input
 * pipe asks the child to end, `waitFor` gives it time, and `killAndReap` forces it. `requestLog`
 * and `requestCount` reread the log file on every call. `runTool` reuses `spawn` and `waitFor` for
 * tools that run to completion.
 */
#include "support/FakeVendorProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>

// The test's current environment is passed unchanged to each spawned child.
extern char** environ;

namespace kestrov::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starts `argv` with the given descriptors as its standard input, output and
// error. The descriptors of the test are opened close-on-exec, so the child
// (and any later child, such as the plug-in) inherits only these three.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  // The pointers refer into `argv`'s strings, which outlive the posix_spawn call; exec needs the
  // trailing nullptr.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These dup2 actions run in the child; the duplicates do not carry close-on-exec, so they
  // survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so args[0] must be a path. It reports
  // failure through its return value rather than errno.
  int status = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? pid : -1;
}

// Reaps `pid` if it ends within `timeout`; the wait status, or nullopt.
std::optional<int> waitFor(pid_t pid, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; the loop checks again every 5
    // ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // Errors other than EINTR, such as a pid that is not a child, give nullopt at once.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads from `fd` until a line feed, at most until `deadline`; the line
// without its line feed, or nullopt on end of file or timeout.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    // One byte per read means nothing past the line feed is taken from the pipe, so no buffer has
    // to be kept between calls.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

FakeVendorProcess::FakeVendorProcess(const std::filesystem::path& executable,
                                     const std::vector<std::string>& options, milliseconds timeout)
    : logPath_(dir_.path() / "fake-vendor.log") {
  int input[2], output[2];
  // Close-on-exec keeps the parent's ends out of the child. Otherwise the child would hold the
  // write end of its own standard input and never see end of file.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // If the second pipe fails, the first one is closed before throwing.
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("pipe failed");
  }
  // The log starts empty for each fake, so `requestCount` sees only this run's requests.
  int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  // When the log cannot be opened, nothing is spawned and pid_ stays -1, which leads to the
  // failure path below. The child's ends are then closed in the parent, so a read of standard
  // output sees end of file once the child exits.
  pid_ = log < 0 ? -1 : spawn(argv, input[0], output[1], log);
  ::close(input[0]);
  ::close(output[1]);
  if (log >= 0) ::close(log);
  // The parent's ends are stored before the pid check, so `stop` closes them on failure too.
  stdinFd_ = input[1];
  stdoutFd_ = output[0];
  if (pid_ < 0) {
    stop();
    throw std::runtime_error("cannot start " + executable.string());
  }

  // The timeout covers only this first line.
  std::optional<std::string> line = readLine(stdoutFd_, Clock::now() + timeout);
  const std::string prefix = "listening on ";
  // rfind with position 0 matches only when the line starts with the prefix.
  if (!line || line->rfind(prefix, 0) != 0) {
    // Stopping first lets the child end, so the log read for the message holds everything it
    // wrote.
    stop();
    throw std::runtime_error("kestrov-fake-vendor did not report its port; its standard error: " +
                             requestLog());
  }
  baseUrl_ = line->substr(prefix.size());
}

FakeVendorProcess::~FakeVendorProcess() { stop(); }

void FakeVendorProcess::stop() {
  // End of file on its standard input makes the fake shut down.
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  // The pid_ > 0 test skips the wait when spawning failed; a child still running after five
  // seconds is killed.
  if (pid_ > 0 && !waitFor(pid_, std::chrono::seconds(5))) killAndReap(pid_);
  pid_ = -1;
  // Standard output is closed only after the child has ended.
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
}

std::string FakeVendorProcess::requestLog() const { return readFile(logPath_); }

int FakeVendorProcess::requestCount(std::string_view what) const {
  std::string log = requestLog();
  int count = 0;
  // Matches are counted without overlap, since each search resumes past the previous match: "aa"
  // in "aaaa" counts 2. Two matches on one line count twice.
  for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) {
    ++count;
  }
  return count;
}

int runTool(const std::vector<std::string>& argv, milliseconds timeout) {
  // /dev/null serves as both standard input and standard output of the tool.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return -1;
  // The tool's standard error goes to the test's own standard error.
  pid_t pid = spawn(argv, devNull, devNull, STDERR_FILENO);
  ::close(devNull);
  if (pid < 0) return -1;
  std::optional<int> status = waitFor(pid, timeout);
  if (!status) {
    // A tool still running at the timeout is killed and reaped, then reported as -1.
    killAndReap(pid);
    return -1;
  }
  // A tool ended by a signal also gives -1.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace kestrov::test
