#pragma once

#include <stdexcept>
#include <string>

namespace kestrov {

// A request failure that is answered to the agent as an error reply with this
// code and message. Never written to standard error.
class PluginError : public std::runtime_error {
 public:
  PluginError(std::string code, std::string message)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

}  // namespace kestrov
