#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "link/Envelope.hpp"
#include "platform/Environment.hpp"

namespace kestrov {

class Connection;

// The driver of one conversation with the agent: connects to the socket named
// in KESTROV_SOCKET, announces the provider and its catalog, waits for
// "provider_ready", then answers requests strictly one at a time until the
// agent goes away. Knows nothing of widgets: requests go to the handlers.
class Plugin {
 public:
  // Answers a "read": receives the request's widget object, returns the value.
  using ReadHandler = std::function<nlohmann::json(const nlohmann::json& widget)>;
  // Answers an "invoke": widget object, action name, arguments object.
  using InvokeHandler = std::function<nlohmann::json(
      const nlohmann::json& widget, const std::string& action, const nlohmann::json& args)>;

  Plugin(std::string providerId, nlohmann::json catalog, ReadHandler read, InvokeHandler invoke);

  // Connects, handshakes and serves until the conversation is over, then
  // closes the socket and returns. Throws ProtocolError (or the error of the
  // failing step) when anything before serving fails.
  void run(const Environment& environment = processEnvironment());

 private:
  void handshake(Connection& connection);
  void serve(Connection& connection);
  // The success reply's type and payload for one request; throws on failure.
  std::pair<std::string, nlohmann::json> answer(const Envelope& request);

  std::string providerId_;
  nlohmann::json catalog_;
  ReadHandler read_;
  InvokeHandler invoke_;
};

}  // namespace kestrov
