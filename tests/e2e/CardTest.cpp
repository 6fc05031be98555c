/*
 * Tests renderCard, which turns a reply and its catalog entry into the text card the development
 * agent prints, and its helpers formatAmount, formatTokens, sparkline and formatResetTime. The
 * fixture pins TZ to UTC and a fixed now so reset times render predictably, and replies that
 * cannot be read yield a "widget: malformed reply" card rather than a failure.
 */
#include "devagent/Card.hpp"

#include <gtest/gtest.h>

#include "support/EnvVar.hpp"

namespace kestrov::devagent {
namespace {

using nlohmann::json;

// Wraps a widget value in a value reply to an all-f request id.
json valueReply(json value) {
  return {{"id", "0123456789abcdef0123456789abcdef"},
          {"type", "value"},
          {"ts", 1},
          {"replyTo", "ffffffffffffffffffffffffffffffff"},
          {"payload", {{"value", value}}}};
}

class CardTest : public testing::Test {
 protected:
  // Sets TZ for the fixture's lifetime so local clock times in the cards are UTC.
  test::EnvVar tz{"TZ", "UTC"};
  // 2025-12-06 10:00:00 UTC.
  TimePoint now = fromUnixSeconds(1765015200);
  json claude = {{"id", "ai-usage.claude"}, {"name", "Claude"}};
  json openCode = {{"id", "ai-usage.opencode"}, {"name", "OpenCode"}};
};

TEST_F(CardTest, RendersEachStateAndReplyKind) {
  struct Case {
    const char* name;
    json reply;
    const json* entry;
    std::string expected;
  };
  json claudeOk = {{"state", "ok"},
                   {"value", 42.04},
                   {"unit", "%"},
                   {"periods",
                    {{{"label", "Daily"}, {"value", 42.04}, {"unit", "%"}, {"tokens", 1234567}},
                     {{"label", "Wöchentlich"}, {"value", 7}, {"unit", "%"}, {"tokens", 12}}}},
                   {"limits",
                    {{{"label", "Daily"},
                      {"percent", 42.04},
                      {"spentUSD", 1.234},
                      {"spentTokens", 1234567},
                      {"resetsAt", 1765029600}},  // 14:00 the same day
                     {{"label", "Wöchentlich"},
                      {"percent", 7},
                      {"spentUSD", 10},
                      {"spentTokens", 12},
                      {"resetsAt", 1765270800}},  // 09:00 three days on
                     {{"label", "Other"}, {"percent", 1}, {"spentUSD", 0}, {"spentTokens", 0}}}}};
  json openCodeOk = {{"state", "ok"},
                     {"value", 1.5},
                     {"unit", "$"},
                     {"caption", "1.2K tokens today"},
                     {"series", {0, 1, 2, 3, 4, 5, 6, 7}},
                     {"periods",
                      {{{"label", "Daily"}, {"value", 1.5}, {"unit", "$"}, {"tokens", 1234}},
                       {{"label", "Weekly"}, {"value", 9.876}, {"unit", "$"}, {"tokens", 0}}}},
                     {"limits", json::array()}};
  json error = valueReply(nullptr);
  error["type"] = "error";
  error["payload"] = {{"code", "unknown_widget"}, {"message", "Unknown AI-usage widget 'x'."}};
  // Labels shorter than ten columns are padded to ten, while the eleven-letter label gets one
  // space; values round to one decimal for % and two for $, so 1.234 shows $1.23 and 9.876 shows
  // $9.88.
  const Case cases[] = {
      {"claude ok", valueReply(claudeOk), &claude,
       "Claude (ai-usage.claude): ok\n"
       "  42.0 %\n"
       "  Daily     42.0 %    1,234,567 tokens\n"
       "  Wöchentlich 7.0 %     12 tokens\n"
       "  limits\n"
       "    Daily     42.0 %    spent $1.23     1,234,567 tokens, resets 14:00\n"
       "    Wöchentlich 7.0 %     spent $10.00    12 tokens, resets 09:00 on 2025-12-09\n"
       "    Other     1.0 %     spent $0.00     0 tokens\n"},
      {"opencode ok with series", valueReply(openCodeOk), &openCode,
       "OpenCode (ai-usage.opencode): ok\n"
       "  $1.50  1.2K tokens today\n"
       "  Daily     $1.50     1,234 tokens\n"
       "  Weekly    $9.88     0 tokens\n"
       "  ▁▂▃▄▅▆▇█  (8 days)\n"},
      {"unknown", valueReply({{"state", "unknown"}}), &openCode,
       "OpenCode (ai-usage.opencode): unknown\n  no data\n"},
      {"warning", valueReply({{"state", "warning"}, {"notice", "Anthropic unreachable"}}), &claude,
       "Claude (ai-usage.claude): warning\n  ! Anthropic unreachable\n"},
      {"error reply", error, &claude,
       "Claude (ai-usage.claude): error reply\n  unknown_widget: Unknown AI-usage widget 'x'.\n"},
      {"wrong member types", valueReply({{"state", "ok"}, {"value", "x"}, {"periods", {1}}}),
       &claude, "Claude (ai-usage.claude): ok\n  ?\n  ?         ?         ? tokens\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderCard(c.reply, *c.entry, now), c.expected);
  }
}

TEST_F(CardTest, ShowsAMalformedReplyRatherThanFailing) {
  // A null, an array, a reply with no payload and a non-string state must each give the
  // malformed-reply line.
  for (const json& reply :
       {json(nullptr), json::array(), json{{"type", "value"}}, valueReply({{"state", 5}})}) {
    SCOPED_TRACE(reply.dump());
    EXPECT_NE(renderCard(reply, json::object(), now).find("widget: malformed reply"),
              std::string::npos);
  }
}

TEST(CardPartsTest, FormatsAmountsTokensAndSparklines) {
  // A $ sign goes after the minus and before the number with two decimals; % and other units
  // follow with one decimal and a space.
  EXPECT_EQ(formatAmount(-0.5, "$"), "-$0.50");
  EXPECT_EQ(formatAmount(100, "%"), "100.0 %");
  EXPECT_EQ(formatAmount(3.5, "kg"), "3.5 kg");
  EXPECT_EQ(formatTokens(-1234), "-1,234 tokens");
  EXPECT_EQ(formatTokens(999), "999 tokens");
  // The most negative int64 must format correctly although its magnitude has no int64
  // representation.
  EXPECT_EQ(formatTokens(INT64_MIN), "-9,223,372,036,854,775,808 tokens");
  // Equal values give a zero span, and every bar becomes the lowest one.
  EXPECT_EQ(sparkline(json{3, 3, 3}), "▁▁▁");
  // A non-number becomes a space while the numbers still scale from 0 to 10.
  EXPECT_EQ(sparkline(json{0, "x", 10}), "▁ █");
  EXPECT_EQ(sparkline(json{-1e308, 1e308}), "▁▁");  // a span too wide to scale
  EXPECT_EQ(sparkline(json::array()), "");
}

TEST(CardPartsTest, ResetTimesAreLocalClockTimesWithTheDateWhenNotToday) {
  // A zone with an offset shows that reset times are local, not UTC.
  test::EnvVar tz("TZ", "Europe/Berlin");
  TimePoint now = fromUnixSeconds(1765015200);  // 11:00 in Berlin
  // Four hours after the Berlin now of 11:00 is 15:00, on the same day, so no date is added.
  EXPECT_EQ(formatResetTime(1765029600, now), "15:00");
  // This reset falls at local midnight on the next day, so the date is appended.
  EXPECT_EQ(formatResetTime(1765062000, now), "00:00 on 2025-12-07");
  // An instant too far out to convert renders as ?.
  EXPECT_EQ(formatResetTime(INT64_MAX, now), "?");
}

}  // namespace
}  // namespace kestrov::devagent
