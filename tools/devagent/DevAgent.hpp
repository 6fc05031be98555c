#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devagent/AgentError.hpp"
#include "devagent/ChildProcess.hpp"

namespace kestrov::devagent {

// How the plug-in process ended, with everything it wrote.
struct PluginExit {
  ProcessStatus status;
  bool timedOut = false;       // it did not end in time and was stopped
  std::string standardError;   // empty when standard error was passed through
  std::string standardOutput;  // must stay empty: the plug-in never writes there
  // Exit status 0, in time, nothing on standard output.
  bool clean() const;
  // One sentence: "exited with status 0", "... and wrote 5 bytes to standard
  // output", "did not end within 2000 ms and was killed by signal 15 ...".
  std::string describe() const;
};

struct AgentOptions {
  std::filesystem::path plugin;            // the executable
  std::filesystem::path workingDirectory;  // the directory holding `locales`
  // Applied over the agent's own environment, after KESTROV_SOCKET is set;
  // nullopt unsets (so a caller may even unset KESTROV_SOCKET).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool captureStandardError = true;  // false: the plug-in's standard error is the agent's
  // Bound of every single wait: the connection, a line, the exit.
  std::chrono::milliseconds timeout{5000};
};

// The host's side of the link, standing in for the Kestrov agent: listens on
// a Unix socket in a private temporary directory, starts the plug-in with
// KESTROV_SOCKET naming it, and checks every line the plug-in writes. Every
// wait is bounded by the timeout; a failure throws AgentError, stopping the
// plug-in first when the fault makes the conversation pointless (a bad or
// missing hello).
class DevAgent {
 public:
  // Creates the socket and starts the plug-in. Throws AgentError.
  explicit DevAgent(AgentOptions options);
  // Closes the socket, stops the plug-in if it still runs, removes the
  // temporary directory.
  ~DevAgent();
  DevAgent(const DevAgent&) = delete;
  DevAgent& operator=(const DevAgent&) = delete;

  // The socket path given to the plug-in.
  const std::filesystem::path& socketPath() const { return socketPath_; }
  // The agent's end of the accepted connection (-1 before and after), for
  // tests that play a misbehaving agent.
  int connectionDescriptor() const { return connectionFd_; }
  int pluginPid() const { return process_->pid(); }

  // Waits for the plug-in to connect and for its first line, and checks it
  // as a provider_hello. Returns the hello envelope. Throws AgentError when
  // the plug-in ends or closes before, stays silent past the timeout, or the
  // hello is malformed (the message says what is wrong); the plug-in has
  // then been stopped and reaped.
  const nlohmann::json& acceptHello();
  // Only accepts the connection (for tests that want to read the first line
  // themselves with readLine()).
  void acceptConnection();
  // The hello's catalog (empty before acceptHello()).
  const nlohmann::json& catalog() const { return catalog_; }

  // Answers the hello with "provider_ready".
  void sendReady();
  // Answers the hello with "error" and the given code and message.
  void sendError(const std::string& code, const std::string& message);
  // Writes one envelope as a compact line.
  void send(const nlohmann::json& envelope);
  // Writes the bytes as they are, in one go (pipelined requests, bad JSON).
  void sendRaw(std::string_view bytes);

  // The next line without its line feed; nullopt when the plug-in has
  // closed the connection (a partial last line is dropped). Throws
  // AgentError after the timeout.
  std::optional<std::string> readLine();
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // The next line parsed as JSON. Throws AgentError when the connection
  // closes, the timeout passes or the line is not JSON.
  nlohmann::json readJson();

  // Sends the requests in one write and reads one reply per request, in
  // order. Each reply is checked with replyProblem() against its request's
  // id; a mismatch throws AgentError.
  std::vector<nlohmann::json> exchange(const std::vector<nlohmann::json>& requests);
  // One request, one checked reply.
  nlohmann::json request(const nlohmann::json& envelope);
  // A "read" for every catalog widget, pipelined; the checked replies in
  // catalog order.
  std::vector<nlohmann::json> readAllWidgets();

  // Closes the agent's end of the connection (the plug-in should then end).
  void closeConnection();
  // Closes the connection and waits (bounded by the timeout) for the plug-in
  // to end; one that does not is stopped (SIGTERM, then SIGKILL).
  PluginExit finish();
  // Stops the plug-in at once (SIGTERM, a short grace, SIGKILL).
  PluginExit stop();
  // The plug-in's standard error captured so far. It is drained on a thread
  // of its own, so a line the plug-in wrote just before a reply may not be
  // here yet when the reply is: see standardErrorOnceItHolds.
  std::string standardError() const { return process_->standardError(); }
  // The standard error captured so far, once it holds at least `bytes` bytes
  // or the timeout has passed.
  std::string standardErrorOnceItHolds(std::size_t bytes) const;

 private:
  PluginExit collect(ProcessStatus status, bool timedOut);
  [[noreturn]] void failAndStop(const std::string& what);
  std::string processSuffix();

  AgentOptions options_;
  std::filesystem::path directory_;
  std::filesystem::path socketPath_;
  int listenFd_ = -1;
  int connectionFd_ = -1;
  std::string buffer_;
  std::unique_ptr<ChildProcess> process_;
  nlohmann::json hello_;
  nlohmann::json catalog_ = nlohmann::json::array();
};

// A fresh message id: 32 random lower-case hex digits.
std::string freshMessageId();
// An envelope as the agent writes it: fresh id, now as ts, replyTo null.
nlohmann::json makeEnvelope(const std::string& type,
                            const nlohmann::json& payload = nlohmann::json::object());
// A "read" request for a catalog entry: payload {"widget": {"id", "metric"}}.
nlohmann::json makeReadRequest(const nlohmann::json& catalogEntry);

}  // namespace kestrov::devagent
