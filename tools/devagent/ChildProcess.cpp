/*
 * Starts a plug-in with fork and execve. Its standard input is /dev/null, its standard output and
 * optionally its standard error go to pipes, and a close-on-exec report pipe tells the parent
 * whether chdir or execve failed. The constructor blocks until exec succeeds or fails, so a failed
 * start becomes an AgentError in the parent. After start, a drainer thread appends both pipes to
 * out_ and err_ under mutex_ until end of file or stopDraining_, and finishOutput waits for
 * outputDone_. poll, waitFor and stop share status_, so the child is reaped once and later calls
 * return the cached status.
 */
#include "devagent/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "devagent/AgentError.hpp"

extern char** environ;

namespace kestrov::devagent {
namespace {

using Clock = std::chrono::steady_clock;

// The current descriptor flags are read and ORed so that other flags are kept.
void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// A pipe whose ends are not inherited by the child unless dup2'ed into place.
std::pair<int, int> makePipe() {
  int fds[2];
  if (pipe(fds) != 0) throw AgentError(std::string("pipe() failed: ") + strerror(errno));
  setCloseOnExec(fds[0]);
  setCloseOnExec(fds[1]);
  return {fds[0], fds[1]};
}

// Copies the parent's environment into name/value pairs and then applies the overrides in order.
// Each override removes every entry with that name and appends the new value if one is set. For
// example, PATH=/bin with the override {"PATH","/usr/bin"} leaves a single PATH=/usr/bin at the
// end. Entries without '=' are dropped.
std::vector<std::string> childEnvironment(const ChildProcess::Options& options) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : options.environment) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
    if (value) entries.emplace_back(name, *value);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : entries) result.push_back(name + "=" + value);
  return result;
}

// When the child neither exited nor was signalled, both fields stay empty and describe reports
// "ended in an unknown way".
ProcessStatus statusFrom(int raw) {
  ProcessStatus status;
  if (WIFEXITED(raw)) status.exitStatus = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// What the child reports through the close-on-exec pipe when it cannot exec.
struct StartFailure {
  // The stage tells the parent which call failed, so its message names either the directory or the
  // executable.
  int stage;  // 0: chdir, 1: execve
  int error;
};

}  // namespace

std::string ProcessStatus::describe() const {
  if (exitStatus) return "exited with status " + std::to_string(*exitStatus);
  if (signal) {
    return "was killed by signal " + std::to_string(*signal) + " (" + strsignal(*signal) + ")";
  }
  return "ended in an unknown way";
}

ChildProcess::ChildProcess(const Options& options) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed, as other threads may hold
  // the allocator's locks.
  std::string executable = options.executable.string();
  // All strings and pointer arrays are built here, before fork, because the child only uses them.
  std::string directory = options.workingDirectory.string();
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The executable path is argv[0] and no further arguments are passed.
  std::vector<char*> argv{executable.data(), nullptr};

  // Because of O_CLOEXEC, only the copy placed at descriptor 0 by dup2 survives exec.
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) throw AgentError(std::string("cannot open /dev/null: ") + strerror(errno));
  auto [outRead, outWrite] = makePipe();
  int errRead = -1, errWrite = -1;
  // When standard error is not captured, both ends stay -1 and the child keeps the parent's
  // standard error.
  if (options.captureStandardError) std::tie(errRead, errWrite) = makePipe();
  auto [reportRead, reportWrite] = makePipe();

  pid_t pid = fork();
  if (pid == 0) {
    // Gives the child its own process group, so a terminal's Ctrl-C does not reach it.
    setpgid(0, 0);
    dup2(devNull, 0);
    dup2(outWrite, 1);
    if (errWrite >= 0) dup2(errWrite, 2);
    // Stage 0 stands for a chdir failure. An empty directory skips chdir, and the child keeps the
    // parent's working directory.
    StartFailure failure{0, 0};
    if (!directory.empty() && chdir(directory.c_str()) != 0) {
      failure.error = errno;
    } else {
      execve(executable.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    // The child exits with 127 whether or not this write succeeds; the parent treats only a
    // complete struct as a failure.
    ssize_t ignored = write(reportWrite, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  // errno is saved before the close calls below can overwrite it.
  int forkError = errno;
  // The parent closes its copies of the write ends; while it held them, the drainer and the report
  // read below would never see end of file.
  close(devNull);
  close(outWrite);
  if (errWrite >= 0) close(errWrite);
  close(reportWrite);
  if (pid < 0) {
    close(outRead);
    if (errRead >= 0) close(errRead);
    close(reportRead);
    throw AgentError(std::string("fork() failed: ") + strerror(forkError));
  }
  pid_ = pid;
  outFd_ = outRead;
  errFd_ = errRead;

  // The report pipe closes on a successful exec, so this read returns 0 then.
  StartFailure failure{};
  ssize_t n;
  do {
    n = read(reportRead, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(reportRead);
  // A complete struct means the child failed before or at exec and is about to exit, so a blocking
  // waitpid reaps it. A read of 0 means exec succeeded and closed the pipe.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = statusFrom(raw);
    close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    outFd_ = errFd_ = -1;
    if (failure.stage == 0) {
      throw AgentError("cannot enter the working directory " + directory + ": " +
                       strerror(failure.error));
    }
    throw AgentError("cannot start " + executable + ": " + strerror(failure.error));
  }
  // The thread starts only after pid_ and the descriptors are set, because drain reads them.
  drainer_ = std::thread([this] { drain(); });
}

ChildProcess::~ChildProcess() {
  // The child is stopped only if it has not yet been reaped, with 500 ms between SIGTERM and
  // SIGKILL.
  if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(500));
  stopDraining_ = true;
  if (drainer_.joinable()) drainer_.join();
}

void ChildProcess::drain() {
  // Index 0 is standard output and index 1 is standard error; a descriptor of -1 is closed or was
  // never opened, and is skipped.
  int fds[2] = {outFd_, errFd_};
  std::string* sinks[2] = {&out_, &err_};
  char chunk[4096];
  while (!stopDraining_ && (fds[0] >= 0 || fds[1] >= 0)) {
    pollfd pfds[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfds[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    // The short timeout lets the destructor end the thread even when a
    // grandchild keeps a pipe open.
    if (::poll(pfds, count, 50) <= 0) continue;
    for (int k = 0; k < count; ++k) {
      // At end of file the pipe reports POLLHUP, read returns 0, and the pipe is closed below.
      if (pfds[k].revents == 0) continue;
      int i = which[k];
      ssize_t n = read(fds[i], chunk, sizeof chunk);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  // This is reached when stopDraining_ ended the loop while a pipe was still open.
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  std::lock_guard lock(mutex_);
  // outputDone_ is set under the mutex so that finishOutput sees it.
  outputDone_ = true;
}

std::optional<ProcessStatus> ChildProcess::poll() {
  if (status_) return status_;
  int raw = 0;
  // WNOHANG makes waitpid return 0 while the child runs. Once a status is cached, the early return
  // above keeps waitpid from being called again on a reaped pid.
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = statusFrom(raw);
  return status_;
}

std::optional<ProcessStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Waiting on a child with a deadline has no portable blocking call, so
  // this polls in short steps.
  while (!poll()) {
    // Between checks, poll with no descriptors sleeps for 2 ms.
    if (Clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 2);
  }
  return status_;
}

ProcessStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  if (poll()) return *status_;
  kill(pid_, SIGTERM);
  if (auto status = waitFor(grace)) return *status;
  // SIGKILL cannot be caught, so the blocking waitpid returns; it is retried when interrupted.
  kill(pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = statusFrom(raw);
  return *status_;
}

// The text is copied under the lock because the drainer appends to it at the same time.
std::string ChildProcess::standardError() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string ChildProcess::standardOutput() const {
  std::lock_guard lock(mutex_);
  return out_;
}

// Returns at the deadline even if output is unfinished, for example when a grandchild keeps a pipe
// open.
void ChildProcess::finishOutput(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (outputDone_) break;
    }
    ::poll(nullptr, 0, 2);
  }
}

}  // namespace kestrov::devagent
