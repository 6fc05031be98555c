#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// The prefix of every line the process writes to standard error.
inline constexpr std::string_view kLogPrefix = "kestrov-ai-usage-plugin: ";

// The whole line for a message: prefix, message and a line feed. Control
// bytes of the message (a line feed, a carriage return, an escape) are
// written as \xNN, so one message is always exactly one line.
std::string logLineFor(std::string_view message);

// Writes logLineFor(message) to standard error in one write. Never logs
// tokens, header values or response bodies: callers pass fixed texts.
void log(std::string_view message);

}  // namespace kestrov
