/*
 * Tests Envelope's line format in both directions, and freshMessageId. Serialising must write all
 * five members, nulls included, as compact JSON on one line ending in a line feed, and must refuse
 * payloads holding NaN or infinity. Parsing is checked from tables: each case gives a line with
 * the expected ts, replyTo and payload presence, or the expected failure. A ProtocolError marks
 * valid JSON that is not a message; a JsonSyntaxError marks text the parser itself refuses.
 */
#include "link/Envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/JsonDocument.hpp"
#include "link/ProtocolError.hpp"

namespace kestrov {
namespace {

TEST(EnvelopeSerializeTest, WritesAllFiveMembersCompactlyOnOneLine) {
  // Both empty optionals must come out as JSON null, not be left out.
  Envelope hello{"abc", "provider_hello", 7, std::nullopt, std::nullopt};
  std::string line = hello.serialized();
  ASSERT_EQ(line.back(), '\n');
  // The final line feed must be the only one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed, (nlohmann::json{{"id", "abc"},
                                    {"type", "provider_hello"},
                                    {"ts", 7},
                                    {"replyTo", nullptr},
                                    {"payload", nullptr}}));
  EXPECT_EQ(line.find(' '), std::string::npos) << "compact text";

  Envelope value{"i", "value", 1, "r", nlohmann::json{{"text", "two\nlines"}}};
  line = value.serialized();
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "a line feed in a string is escaped";
  EXPECT_EQ(nlohmann::json::parse(line)["payload"]["text"], "two\nlines");
}

TEST(EnvelopeSerializeTest, RefusesNonFiniteNumbersAndWritesNothing) {
  // Each bad value sits inside an array inside an object in the payload, so the check has to reach
  // into nested values.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Envelope e{"i", "value", 1, "r", nlohmann::json{{"value", {{"deep", {1.0, bad}}}}}};
    try {
      e.serialized();
      FAIL() << "expected a failure";
    } catch (const ProtocolError& error) {
      // The message names the envelope's type, here 'value'.
      EXPECT_EQ(error.description(), "payload for 'value' isn't valid JSON");
    }
  }
}

TEST(EnvelopeParseTest, ReadsMembersAndToleratesOddOnes) {
  struct Case {
    const char* name;
    const char* line;
    // When nullopt, the parser must fill in the current time instead.
    std::optional<std::int64_t> ts;  // nullopt: "now"
    std::optional<std::string> replyTo;
    bool hasPayload;
  };
  // A ts that is not an integer fitting in int64 is replaced by the current time: 1.5, "5", 1e300
  // and 2^64 - 1 all are, while 5.0 counts as 5. A replyTo that is not a string and a payload that
  // is not an object both come out empty.
  const Case cases[] = {
      {"plain", R"({"id":"a","type":"read","ts":5,"replyTo":"q","payload":{"w":1}})", 5, "q", true},
      {"integral float ts", R"({"id":"a","type":"t","ts":5.0})", 5, std::nullopt, false},
      {"fractional ts", R"({"id":"a","type":"t","ts":1.5})", std::nullopt, std::nullopt, false},
      {"string ts", R"({"id":"a","type":"t","ts":"5"})", std::nullopt, std::nullopt, false},
      {"huge ts", R"({"id":"a","type":"t","ts":1e300})", std::nullopt, std::nullopt, false},
      {"ts beyond a double", R"({"id":"a","type":"t","ts":1e400})", std::nullopt, std::nullopt,
       false},
      {"ts beyond a double, negative", R"({"id":"a","type":"t","ts":-1e999})", std::nullopt,
       std::nullopt, false},
      {"a huge number inside the payload",
       R"({"id":"a","type":"t","ts":3,"payload":{"n":[1e400],"s":"1e400"}})", 3, std::nullopt,
       true},
      {"too big unsigned", R"({"id":"a","type":"t","ts":18446744073709551615})", std::nullopt,
       std::nullopt, false},
      {"numeric replyTo, array payload", R"({"id":"a","type":"t","replyTo":3,"payload":[1]})",
       std::nullopt, std::nullopt, false},
      {"null members", R"({"id":"","type":"t","replyTo":null,"payload":null})", std::nullopt,
       std::nullopt, false},
      {"CR LF and spaces", " {\"id\":\"a\",\"type\":\"t\",\"ts\":2}\t\r", 2, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // before and after bracket the parse, so a ts taken from the clock must lie between them.
    std::int64_t before = currentTimestamp();
    Envelope e = Envelope::parse(c.line);
    std::int64_t after = currentTimestamp();
    if (c.ts) {
      EXPECT_EQ(e.ts, *c.ts);
    } else {
      EXPECT_GE(e.ts, before);
      EXPECT_LE(e.ts, after);
    }
    EXPECT_EQ(e.replyTo, c.replyTo);
    EXPECT_EQ(e.payload.has_value(), c.hasPayload);
  }
}

TEST(EnvelopeParseTest, RejectsLinesThatAreNotMessages) {
  struct Case {
    const char* line;
    const char* protocolError;  // nullptr: the parser's own error
  };
  // Only a JSON object with string id and type is a message. A top-level number or string, an
  // empty line or broken text fail in the parser as JsonSyntaxError; an array reaches the object
  // check.
  const Case cases[] = {
      {"[1,2]", "malformed line: not a JSON object"},
      {R"({"type":"read"})", "malformed line: missing 'id' or 'type'"},
      {R"({"id":1,"type":"read"})", "malformed line: missing 'id' or 'type'"},
      {"42", nullptr},
      {R"("text")", nullptr},
      {"", nullptr},
      {"{not json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.protocolError) {
      try {
        Envelope::parse(c.line);
        FAIL() << "expected a failure";
      } catch (const ProtocolError& e) {
        EXPECT_EQ(e.description(), c.protocolError);
      }
    } else {
      EXPECT_THROW(Envelope::parse(c.line), JsonSyntaxError);
    }
  }
}

TEST(EnvelopeParseTest, ReadsAHugeNumberAsNullAndRefusesANulByte) {
  // 1E+999 is beyond a double and is read as null inside the payload, while the same text inside a
  // string is kept as written.
  Envelope e = Envelope::parse(R"({"id":"a","type":"t","payload":{"n":1E+999,"s":"9e999"}})");
  EXPECT_TRUE((*e.payload)["n"].is_null());
  EXPECT_EQ((*e.payload)["s"], "9e999") << "strings are left alone";
  // An out-of-range id likewise becomes null, so the line has no string id and is refused.
  EXPECT_THROW(Envelope::parse(R"({"id":1e400,"type":"t"})"), ProtocolError);

  // nlohmann alone stops at a NUL byte and would take the object before it.
  const std::string withNul = std::string(R"({"id":"a","type":"t"})") + '\0' + "junk";
  // A NUL byte after the object or inside a string makes the whole line a syntax error.
  EXPECT_THROW(Envelope::parse(withNul), JsonSyntaxError);
  const std::string nulInString = std::string(R"({"id":"a)") + '\0' + R"(","type":"t"})";
  EXPECT_THROW(Envelope::parse(nulInString), JsonSyntaxError);
}

TEST(FreshMessageIdTest, IsThirtyTwoLowerHexDigitsAndNew) {
  std::string a = freshMessageId();
  ASSERT_EQ(a.size(), 32u);
  // Only lower-case hexadecimal digits are allowed.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a[12], '4') << "version 4";
  // Two calls in a row must give different ids.
  EXPECT_NE(a, freshMessageId());
}

}  // namespace
}  // namespace kestrov
