/*
 * Tests claudeValue, which merges quota windows with local log figures into a widget value, and
 * outageNotice and the short-time formatters used for outage texts. valueFor passes a counting
 * callback in place of the log scan, so the tests can show that the scan runs once when a window
 * exists and never otherwise. The time tests set TZ and KESTROV_LOCALE through scoped environment
 * variables.
 */
#include "widgets/ClaudeWidget.hpp"

#include <gtest/gtest.h>

#include "platform/ShortTimeFormat.hpp"
#include "support/EnvVar.hpp"

namespace kestrov {
namespace {

using ClaudeUsageClient::Outage;
using ClaudeUsageClient::Quota;
using nlohmann::json;

// 2025-12-06 13:05:00 UTC.
const TimePoint kAfternoon = fromUnixSeconds(1'765'026'300);
const std::string kNarrowSpace = "\u202f";  // CLDR puts it before AM/PM in English

// The expectations below read these as day cost 1.25, week cost 8.5, day tokens 1200 and week
// tokens 56000.
const ClaudeLocalFigures kFigures{1.25, 8.5, 1200, 56000};

// Builds the value and counts the log scans.
json valueFor(const Quota& quota, int& scans, const LocaleStrings& strings = {}) {
  // claudeValue takes the figures lazily through this callback, and each call adds one to scans.
  return claudeValue(strings, quota, [&] {
    ++scans;
    return kFigures;
  });
}

TEST(ClaudeWidgetTest, BothWindowsGiveDailyThenWeeklyWithResetOnlyWhenKnown) {
  int scans = 0;
  // A daily window at 42.5 % with a known reset, a weekly window at 17.25 % with none, and no
  // outage.
  Quota quota{ClaudeQuotaWindow{42.5, 1735689600}, ClaudeQuotaWindow{17.25, std::nullopt},
              std::nullopt};
  json value = valueFor(quota, scans);
  json expected = {
      {"state", "ok"},
      {"value", 42.5},
      {"unit", "%"},
      {"periods",
       {{{"label", "Daily"}, {"value", 42.5}, {"unit", "%"}, {"tokens", 1200}},
        {{"label", "Weekly"}, {"value", 17.25}, {"unit", "%"}, {"tokens", 56000}}}},
      {"limits",
       {{{"label", "Daily"},
         {"percent", 42.5},
         {"spentUSD", 1.25},
         {"spentTokens", 1200},
         {"resetsAt", 1735689600}},
        {{"label", "Weekly"}, {"percent", 17.25}, {"spentUSD", 8.5}, {"spentTokens", 56000}}}},
  };
  // Top-level value and unit come from the daily window when it exists. Limit entries carry
  // resetsAt only when the reset is known.
  EXPECT_EQ(value, expected) << value.dump();
  // nlohmann::json equality treats 1735689600 and 1735689600.0 as equal, so these checks pin the
  // integer type on the wire.
  EXPECT_TRUE(value["limits"][0]["resetsAt"].is_number_integer());
  EXPECT_TRUE(value["periods"][1]["tokens"].is_number_integer());
  // Two windows still cost a single log scan.
  EXPECT_EQ(scans, 1);
}

TEST(ClaudeWidgetTest, OnlyWeeklyWindowUsesLocalizedLabelAndWeekFigures) {
  int scans = 0;
  LocaleStrings strings({{"period.daily", "Tag"}, {"period.weekly", "Woche"}});
  json value = valueFor(Quota{std::nullopt, ClaudeQuotaWindow{101, 1735689600}, std::nullopt},
                        scans, strings);
  EXPECT_EQ(value["state"], "ok");  // no threshold: 100 % and more stays ok
  // Without a daily window the weekly percent becomes the top-level value, and the week figures
  // (56000 tokens, 8.5 $) are used.
  EXPECT_EQ(value["value"], 101);
  ASSERT_EQ(value["periods"].size(), 1u);
  ASSERT_EQ(value["limits"].size(), 1u);
  EXPECT_EQ(value["periods"][0]["label"], "Woche");
  EXPECT_EQ(value["periods"][0]["tokens"], 56000);
  EXPECT_EQ(value["limits"][0]["spentUSD"], 8.5);
}

TEST(ClaudeWidgetTest, WithoutWindowsTheLogsAreNotScanned) {
  test::EnvVar tz("TZ", "UTC");
  test::EnvVar locale("KESTROV_LOCALE", "en");
  struct Case {
    const char* name;
    std::optional<Outage> outage;
    json expected;
  };
  // None of these cases has a window, so each must leave the scan callback unused while it picks
  // the state and notice.
  const Case cases[] = {
      {"nothing known", std::nullopt, {{"state", "unknown"}}},
      {"unavailable",
       Outage::unavailable(),
       {{"state", "warning"}, {"notice", "Anthropic unreachable"}}},
      {"rate-limited, no end",
       Outage::rateLimited(std::nullopt),
       {{"state", "warning"}, {"notice", "Anthropic is rate-limiting requests"}}},
      {"rate-limited until",
       Outage::rateLimited(kAfternoon),
       {{"state", "warning"},
        {"notice", "Anthropic is rate-limiting requests · back at 1:05" + kNarrowSpace + "PM"}}},
      {"forbidden",
       Outage::forbidden(),
       {{"state", "warning"},
        {"notice", "Claude login cannot read usage — sign in again in Claude Code"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int scans = 0;
    EXPECT_EQ(valueFor(Quota{std::nullopt, std::nullopt, c.outage}, scans), c.expected);
    EXPECT_EQ(scans, 0);
  }
}

TEST(ClaudeWidgetTest, WindowsHideAnOutage) {
  int scans = 0;
  json value = valueFor(
      Quota{ClaudeQuotaWindow{3, std::nullopt}, std::nullopt, Outage::unavailable()}, scans);
  EXPECT_EQ(value["state"], "ok");
  EXPECT_FALSE(value.contains("notice"));
  // Four members: label, percent, spentUSD and spentTokens. resetsAt is absent because the reset
  // is unknown.
  EXPECT_EQ(value["limits"][0].size(), 4u);
}

TEST(ClaudeWidgetTest, NoticeTextsComeFromTheLocaleStrings) {
  test::EnvVar tz("TZ", "UTC");
  test::EnvVar locale("KESTROV_LOCALE", "de");
  LocaleStrings strings({{"notice.unavailable", "Nicht erreichbar"},
                         {"notice.rateLimited", "Gedrosselt"},
                         {"notice.rateLimitedUntil", "Gedrosselt bis {time} ({time})"},
                         {"notice.forbidden", "Neu anmelden"}});
  EXPECT_EQ(outageNotice(Outage::forbidden(), strings), "Neu anmelden");
  EXPECT_EQ(outageNotice(Outage::unavailable(), strings), "Nicht erreichbar");
  EXPECT_EQ(outageNotice(Outage::rateLimited(std::nullopt), strings), "Gedrosselt");
  // {time} is filled at every occurrence, and under de the time is in 24-hour form.
  EXPECT_EQ(outageNotice(Outage::rateLimited(kAfternoon), strings), "Gedrosselt bis 13:05 (13:05)");
}

// Each case changes TZ and KESTROV_LOCALE before calling, so stale cached values would fail. 13:05
// UTC is 8:05 AM in EST5, 18:35 at +05:30, and 03:05 on the next day at +14.
TEST(ShortTimeTest, FollowsLocaleAndTimeZoneReadAtEachCall) {
  struct Case {
    const char* name;
    std::optional<std::string> locale;
    std::string tz;
    std::string expected;
  };
  const Case cases[] = {
      {"en in UTC", "en", "UTC", "1:05" + kNarrowSpace + "PM"},
      {"unset is en", std::nullopt, "UTC", "1:05" + kNarrowSpace + "PM"},
      {"de in UTC", "de", "UTC", "13:05"},
      {"de-DE taken verbatim", "de-DE", "UTC", "13:05"},
      {"en five hours west", "en", "EST5", "8:05" + kNarrowSpace + "AM"},
      {"de half-hour zone east", "de", "<+0530>-5:30", "18:35"},
      {"de, next day in that zone", "de", "<+14>-14", "03:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvVar tz("TZ", c.tz);
    test::EnvVar locale("KESTROV_LOCALE", c.locale);
    EXPECT_EQ(shortTime(kAfternoon), c.expected);
  }
}

TEST(ShortTimeTest, NamesThatCrashedTheFormatterGetTheRootForm) {
  test::EnvVar tz("TZ", "UTC");
  // An empty name gives the root-locale form, which the last check reuses.
  const std::string root = formatShortTime(kAfternoon, "");
  ASSERT_FALSE(root.empty());
  // A twelve-letter language subtag and keywords without values made ICU's
  // SimpleDateFormat dereference a broken locale.
  // A long plain name (over ICU's 157-byte limit) left it without a formatter.
  const std::string longName =
      "pt_B" + std::string(46, 'k') + std::string(48, 'v') + std::string(69, 'k') + "R";
  for (const std::string& name :
       {std::string("abcdefghijkl"), std::string("abcdefghijklmnopqrstuvwxyz"),
        std::string("en@x="), std::string("de@calendar="), std::string("en@calendar=;"),
        std::string("de@=x"), std::string("@"), std::string("en_US@currency="), longName}) {
    SCOPED_TRACE(name);
    std::string text = formatShortTime(kAfternoon, name);
    EXPECT_FALSE(text.empty());
  }
  // The keyword part is dropped without falling back to the language, so "de@calendar=" gives the
  // root form, not German.
  EXPECT_EQ(formatShortTime(kAfternoon, "de@calendar="), root) << "keywords are not passed on";
}

}  // namespace
}  // namespace kestrov
