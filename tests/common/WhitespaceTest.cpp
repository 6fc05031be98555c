/*
 * Checks that trimSpaces strips only leading and trailing spaces, tabs and well-formed multibyte
 * UTF-8 space characters, keeping line breaks, overlong or truncated sequences, lone lead bytes
 * and stray continuation bytes; isBlank is checked to agree on empty and lone-lead-byte input.
 */
#include "common/Whitespace.hpp"

#include <gtest/gtest.h>

namespace kestrov {
namespace {

TEST(WhitespaceTest, TrimsSpaceSeparatorsAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"ASCII spaces and tabs", " \t x y \t ", "x y"},
      {"line breaks stay", "\n x \r", "\n x \r"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\x8A", "x"},
      {"a lead byte before a space is not a space", "\xC2 x", "\xC2 x"},
      {"a lead byte before a space at the end", "x\xC2 ", "x\xC2"},
      {"overlong form of a space", "\xC0\xA0x", "\xC0\xA0x"},
      {"overlong three-byte form of U+00A0", "\xE0\x82\xA0x", "\xE0\x82\xA0x"},
      {"three-byte space cut short", "\xE3\x80 x", "\xE3\x80 x"},
      {"stray continuation bytes", "\xA0x\x80", "\xA0x\x80"},
      {"all blank", " \xC2\xA0 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpaces(c.text), c.trimmed);
  }
  EXPECT_TRUE(isBlank(""));
  // A lone lead byte is not a space, so text holding one is not blank.
  EXPECT_FALSE(isBlank("\xC2 "));
}

}  // namespace
}  // namespace kestrov
