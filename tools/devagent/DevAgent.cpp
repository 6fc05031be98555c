/*
 * Drives one conversation with a plug-in from the host side. The constructor makes a private
 * directory holding a Unix socket and starts the plug-in with KESTROV_SOCKET naming that socket.
 * The calls come in order: acceptHello takes the single connection, checks the provider_hello and
 * keeps its catalog; sendReady follows, then exchange, request or readAllWidgets; finish or stop
 * close the connection and collect the exit status and output. Messages are newline-terminated
 * JSON on a non-blocking socket; buffer_ holds bytes past the last full line, and every wait is
 * bounded by options_.timeout. Setup failures go through failAndStop, which stops the plug-in and
 * adds its standard error to the AgentError.
 */
#include "devagent/DevAgent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "devagent/Checks.hpp"

namespace kestrov::devagent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// kStopGrace is the wait between SIGTERM and SIGKILL; kOutputGrace bounds the wait for the output
// pipes to close.
constexpr milliseconds kStopGrace{500};
constexpr milliseconds kOutputGrace{1000};

std::string errnoText(const char* call) {
  return std::string(call) + " failed: " + strerror(errno);
}

// Clamps at 0, so a deadline already passed makes poll return at once.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A private directory (mode 0700) for the socket. TMPDIR may be long enough
// to overflow the socket address, so /tmp is used then.
std::filesystem::path makePrivateDirectory() {
  // The template has the same length as the directory mkdtemp creates, plus "/agent.sock"; using
  // >= leaves room for the terminating NUL.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec || (base / "kestrov-agent.XXXXXX/agent.sock").string().size() >=
                sizeof(sockaddr_un{}.sun_path)) {
    base = "/tmp";
  }
  std::string pattern = (base / "kestrov-agent.XXXXXX").string();
  // mkdtemp replaces XXXXXX in place and creates the directory with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) throw AgentError(errnoText("mkdtemp()"));
  return pattern;
}

// On platforms with SO_NOSIGPIPE the socket option is set; elsewhere each send passes
// MSG_NOSIGNAL. Either way, writing to a closed peer yields EPIPE instead of a SIGPIPE.
void suppressBrokenPipe(int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Only trailing newlines and spaces are removed.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool PluginExit::clean() const {
  // A run ended by a signal has no exitStatus, so it is never clean.
  return !timedOut && status.exitStatus == 0 && standardOutput.empty();
}

std::string PluginExit::describe() const {
  std::string text;
  if (timedOut)
    text = "did not end in time and " + status.describe() + " after being stopped";
  else
    text = status.describe();
  if (!standardOutput.empty()) {
    text += " and wrote " + std::to_string(standardOutput.size()) +
            " bytes to standard output, which must stay empty";
  }
  return text;
}

// Four 32-bit draws, each written as 8 hex digits starting from the low nibble, give the 32
// lower-case digits that isMessageId accepts. For example, the bits 0x1A give "a1000000".
std::string freshMessageId() {
  static thread_local std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = random();
    for (int i = 0; i < 8; ++i, bits >>= 4) id.push_back(kHex[bits & 0xF]);
  }
  return id;
}

nlohmann::json makeEnvelope(const std::string& type, const nlohmann::json& payload) {
  // ts is in whole seconds since the Unix epoch.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return {{"id", freshMessageId()},
          {"type", type},
          {"ts", std::chrono::duration_cast<std::chrono::seconds>(now).count()},
          {"replyTo", nullptr},
          {"payload", payload}};
}

// Only "id" and "metric" are copied, and a missing key is left out; an entry that is not an object
// yields an empty widget.
nlohmann::json makeReadRequest(const nlohmann::json& catalogEntry) {
  nlohmann::json widget = nlohmann::json::object();
  if (catalogEntry.is_object()) {
    for (const char* key : {"id", "metric"}) {
      if (catalogEntry.contains(key)) widget[key] = catalogEntry[key];
    }
  }
  return makeEnvelope("read", {{"widget", widget}});
}

DevAgent::DevAgent(AgentOptions options) : options_(std::move(options)) {
  // The directory exists before the try block, so the catch below can remove it.
  directory_ = makePrivateDirectory();
  socketPath_ = directory_ / "agent.sock";
  try {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw AgentError(errnoText("socket()"));
    fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketPath_.string();
    // Copies the terminating NUL too; makePrivateDirectory has kept the path short enough to fit.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw AgentError(errnoText("bind()"));
    }
    // A backlog of 1, since only the single plug-in is expected to connect.
    if (listen(listenFd_, 1) != 0) throw AgentError(errnoText("listen()"));

    ChildProcess::Options child;
    // Resolved here: the child enters its working directory before exec.
    child.executable = std::filesystem::absolute(options_.plugin);
    child.workingDirectory = options_.workingDirectory;
    child.captureStandardError = options_.captureStandardError;
    // The socket entry goes first, so a later entry in options_.environment with the same name
    // overrides or unsets it.
    child.environment.emplace_back("KESTROV_SOCKET", path);
    for (const auto& entry : options_.environment) child.environment.push_back(entry);
    process_ = std::make_unique<ChildProcess>(child);
  } catch (...) {
    if (listenFd_ >= 0) close(listenFd_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

DevAgent::~DevAgent() {
  // The connection closes first, so the plug-in sees end of file before ChildProcess's destructor
  // stops it; the directory is removed last.
  closeConnection();
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string DevAgent::processSuffix() {
  // Waits for the pipes so that the quoted standard error is complete.
  process_->finishOutput(kOutputGrace);
  std::string err = trimmed(process_->standardError());
  if (err.empty()) return "";
  return "; its standard error: " + err;
}

// Always throws, so callers treat a call to it as the end of their path.
void DevAgent::failAndStop(const std::string& what) {
  closeConnection();
  process_->stop(kStopGrace);
  throw AgentError(what + processSuffix());
}

void DevAgent::acceptConnection() {
  auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    // Short slices, so that a plug-in that dies before connecting is noticed
    // at once rather than at the deadline.
    pollfd pfd{listenFd_, POLLIN, 0};
    // Waits at most 20 ms per slice; for example, with 5 ms left it waits 5.
    int ready = ::poll(&pfd, 1, std::min(20, remainingMs(deadline)));
    if (ready > 0) break;
    if (auto status = process_->poll()) {
      failAndStop("the plug-in " + status->describe() + " before connecting");
    }
    if (Clock::now() >= deadline) {
      failAndStop("the plug-in did not connect within " + std::to_string(options_.timeout.count()) +
                  " ms");
    }
  }
  connectionFd_ = accept(listenFd_, nullptr, nullptr);
  if (connectionFd_ < 0) failAndStop(errnoText("accept()"));
  fcntl(connectionFd_, F_SETFD, FD_CLOEXEC);
  // Non-blocking, so read and send return EAGAIN instead of blocking; all waiting is done by poll
  // against deadlines.
  fcntl(connectionFd_, F_SETFL, fcntl(connectionFd_, F_GETFL) | O_NONBLOCK);
  suppressBrokenPipe(connectionFd_);
  // One plug-in, one connection: nobody else may connect.
  close(listenFd_);
  listenFd_ = -1;
}

const nlohmann::json& DevAgent::acceptHello() {
  acceptConnection();
  std::optional<std::string> line;
  try {
    line = readLine();
  } catch (const AgentError& e) {
    // A timeout in readLine is rethrown through failAndStop, so the plug-in is stopped and its
    // standard error quoted.
    failAndStop(std::string("no provider_hello: ") + e.what());
  }
  if (!line) {
    // A short wait lets the message name the exit status if the plug-in has already ended.
    auto status = process_->waitFor(milliseconds(200));
    failAndStop("the plug-in closed the connection before sending its provider_hello" +
                (status ? " and " + status->describe() : std::string()));
  }
  if (auto problem = helloLineProblem(*line)) {
    failAndStop("malformed provider_hello: " + *problem + " (line: " + *line + ")");
  }
  // helloLineProblem has already accepted this line, so parsing with exceptions cannot throw here;
  // the catalog is kept for readAllWidgets.
  hello_ = nlohmann::json::parse(*line);
  catalog_ = hello_["payload"]["catalog"];
  return hello_;
}

void DevAgent::sendReady() { send(makeEnvelope("provider_ready")); }

void DevAgent::sendError(const std::string& code, const std::string& message) {
  send(makeEnvelope("error", {{"code", code}, {"message", message}}));
}

void DevAgent::send(const nlohmann::json& envelope) { sendRaw(envelope.dump() + "\n"); }

void DevAgent::sendRaw(std::string_view bytes) {
  if (connectionFd_ < 0) throw AgentError("not connected to the plug-in");
  auto deadline = Clock::now() + options_.timeout;
  // Loops over partial sends. The deadline covers the whole message, not each chunk, and on EAGAIN
  // the loop waits for POLLOUT.
  while (!bytes.empty()) {
    ssize_t n = ::send(connectionFd_, bytes.data(), bytes.size(), kSendFlags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw AgentError("writing to the plug-in failed: " + std::string(strerror(errno)));
    }
    pollfd pfd{connectionFd_, POLLOUT, 0};
    // Only a timeout returns 0. On error or hangup the loop goes back to send, which then reports
    // the failure.
    if (::poll(&pfd, 1, remainingMs(deadline)) == 0) {
      throw AgentError("the plug-in took nothing from the socket for " +
                       std::to_string(options_.timeout.count()) + " ms");
    }
  }
}

std::optional<std::string> DevAgent::readLine() { return readLine(options_.timeout); }

// Polls every 5 ms until standard error holds `bytes` bytes or the timeout passes, then returns
// whatever is there.
std::string DevAgent::standardErrorOnceItHolds(std::size_t bytes) const {
  auto deadline = Clock::now() + options_.timeout;
  std::string text = standardError();
  while (text.size() < bytes && Clock::now() < deadline) {
    ::poll(nullptr, 0, 5);
    text = standardError();
  }
  return text;
}

std::optional<std::string> DevAgent::readLine(milliseconds timeout) {
  if (connectionFd_ < 0) throw AgentError("not connected to the plug-in");
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The returned line excludes the '\n'; bytes after it stay in buffer_ for the next call.
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    pollfd pfd{connectionFd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, remainingMs(deadline));
    if (ready == 0) {
      throw AgentError("no complete line from the plug-in within " +
                       std::to_string(timeout.count()) + " ms");
    }
    char chunk[65536];
    ssize_t n = read(connectionFd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      buffer_.clear();
      return std::nullopt;
    }
  }
}

nlohmann::json DevAgent::readJson() {
  auto line = readLine();
  if (!line) throw AgentError("the plug-in closed the connection instead of answering");
  auto value = nlohmann::json::parse(*line, nullptr, false);
  if (value.is_discarded()) throw AgentError("the plug-in wrote a line that is not JSON: " + *line);
  return value;
}

// All requests are written in one send before any reply is read. Replies must arrive in request
// order, each with the replyTo of its request, and the first bad reply throws, leaving later
// replies unread. For example, if the second of two replies carries the first id, the error is
// "bad reply to request 2 of 2".
std::vector<nlohmann::json> DevAgent::exchange(const std::vector<nlohmann::json>& requests) {
  std::string bytes;
  for (const auto& r : requests) bytes += r.dump() + "\n";
  sendRaw(bytes);
  std::vector<nlohmann::json> replies;
  for (size_t i = 0; i < requests.size(); ++i) {
    std::string which = "request " + std::to_string(i + 1) + " of " +
                        std::to_string(requests.size()) + " (" + requests[i].value("type", "?") +
                        ")";
    auto line = readLine();
    if (!line) throw AgentError("the plug-in closed the connection without answering " + which);
    auto reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_discarded()) {
      throw AgentError("the reply to " + which + " is not JSON: " + *line);
    }
    // A request without an id compares against "", so any reply to it fails the replyTo check.
    std::string id = requests[i].value("id", "");
    if (auto problem = replyProblem(reply, id)) {
      throw AgentError("bad reply to " + which + ": " + *problem +
                       " (replies come one per request, in request order; line: " + *line + ")");
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

nlohmann::json DevAgent::request(const nlohmann::json& envelope) {
  // A single-request exchange, which returns its one reply.
  return exchange({envelope}).front();
}

std::vector<nlohmann::json> DevAgent::readAllWidgets() {
  std::vector<nlohmann::json> requests;
  // One read request per catalog entry, in catalog order. An empty catalog sends nothing and
  // returns no replies.
  for (const auto& entry : catalog_) requests.push_back(makeReadRequest(entry));
  return exchange(requests);
}

// Can be called more than once; it also discards buffered bytes from the old connection.
void DevAgent::closeConnection() {
  if (connectionFd_ >= 0) close(connectionFd_);
  if (listenFd_ >= 0) close(listenFd_);
  connectionFd_ = listenFd_ = -1;
  buffer_.clear();
}

PluginExit DevAgent::collect(ProcessStatus status, bool timedOut) {
  // Waits for the pipes first, so the captured outputs are complete.
  process_->finishOutput(kOutputGrace);
  PluginExit exit;
  exit.status = std::move(status);
  exit.timedOut = timedOut;
  exit.standardError = process_->standardError();
  exit.standardOutput = process_->standardOutput();
  return exit;
}

PluginExit DevAgent::finish() {
  closeConnection();
  // After the connection closes, the plug-in is given options_.timeout to end on its own;
  // otherwise it is stopped and marked timedOut.
  if (auto status = process_->waitFor(options_.timeout)) return collect(*status, false);
  return collect(process_->stop(kStopGrace), true);
}

PluginExit DevAgent::stop() {
  closeConnection();
  // Stopping here was asked for, so timedOut stays false.
  return collect(process_->stop(kStopGrace), false);
}

}  // namespace kestrov::devagent
