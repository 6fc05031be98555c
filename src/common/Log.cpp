/*
 * Builds each log line from the prefix, the message and a line feed, and writes it to standard
 * error.
 */
#include "common/Log.hpp"

#include "platform/StandardError.hpp"

namespace kestrov {
namespace {

// DEL counts as a control byte; bytes from 0x80 up pass unchanged, so UTF-8 text survives.
bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string logLineFor(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
  line.append(kLogPrefix);
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (isControl(byte)) {
      line += "\\x";
      // An escape byte 0x1B, for instance, becomes \x1b.
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  line.push_back('\n');
  return line;
}

void log(std::string_view message) { writeStandardError(logLineFor(message)); }

}  // namespace kestrov
