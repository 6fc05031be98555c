#pragma once

#include <stdexcept>
#include <string>

namespace kestrov {

// A failure of the agent link (connecting, writing, reading, malformed lines,
// the handshake) or of start-up (locale strings, endpoint settings). Its text
// is exactly its description.
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(const std::string& description)
      : std::runtime_error(description), description_(description) {}
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace kestrov
