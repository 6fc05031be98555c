/*
 * Checks that logLineFor turns any message into exactly one line: the plug-in's name prefix, the
 * text with line feed, carriage return, escape, delete and NUL written as \xNN escapes, and one
 * trailing newline, while UTF-8 bytes and backslashes pass through unchanged.
 */
#include "common/Log.hpp"

#include <gtest/gtest.h>

namespace kestrov {
namespace {

TEST(LogTest, EveryMessageIsOnePrefixedLineWithControlBytesEscaped) {
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "started", "kestrov-ai-usage-plugin: started\n"},
      {"line feed", "a\nkestrov-ai-usage-plugin: forged",
       "kestrov-ai-usage-plugin: a\\x0akestrov-ai-usage-plugin: forged\n"},
      {"carriage return, escape, delete", "a\rb\x1b[2Jc\x7f",
       "kestrov-ai-usage-plugin: a\\x0db\\x1b[2Jc\\x7f\n"},
      {"nul", std::string("a\0b", 3), "kestrov-ai-usage-plugin: a\\x00b\n"},
      {"UTF-8 and backslashes stay", "\xE2\x80\x94 C:\\x",
       "kestrov-ai-usage-plugin: \xE2\x80\x94 C:\\x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLineFor(c.message), c.line);
  }
}

}  // namespace
}  // namespace kestrov
