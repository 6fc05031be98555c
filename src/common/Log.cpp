#include "common/Log.hpp"

#include "platform/StandardError.hpp"

namespace kestrov {

std::string logLineFor(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line.append(kLogPrefix).append(message).push_back('\n');
  return line;
}

void log(std::string_view message) { writeStandardError(logLineFor(message)); }

}  // namespace kestrov
