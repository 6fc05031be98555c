#pragma once

#include <stdexcept>
#include <string>

namespace kestrov::devagent {

// A fault the development agent found: the plug-in broke the protocol, ended
// or fell silent when it should not have, or could not be started. Its text
// says what was expected and what happened.
class AgentError : public std::runtime_error {
 public:
  explicit AgentError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace kestrov::devagent
