/*
 * Tests openCodeValue, which maps an optional scanner Result and locale texts to the widget's JSON
 * value. With no result the value is only an unknown state. With a result it holds the day cost, a
 * token caption, the fourteen-day series, daily and weekly periods and an empty limits array.
 */
#include "widgets/OpenCodeWidget.hpp"

#include <gtest/gtest.h>

namespace kestrov {
namespace {

using OpenCodeUsageScanner::Result;

// As read by the expectations: day cost 1.1, week cost 3.3000000000000003, the given day tokens,
// week tokens 98765, and a series whose last two days are 0.25 and 1.1.
Result sample(std::int64_t tokensToday) {
  std::vector<double> series(14, 0.0);
  series[12] = 0.25;
  series[13] = 1.1;
  return Result{1.1, 3.3000000000000003, tokensToday, 98765, series};
}

TEST(OpenCodeWidgetTest, AbsentResultIsUnknownAlone) {
  EXPECT_EQ(openCodeValue(LocaleStrings(), std::nullopt).dump(), R"({"state":"unknown"})");
}

TEST(OpenCodeWidgetTest, ResultGivesTheFullOkValueWithDefaultTexts) {
  nlohmann::json value = openCodeValue(LocaleStrings(), sample(1234));
  nlohmann::json expected = {
      {"state", "ok"},
      {"value", 1.1},
      {"unit", "$"},
      {"caption", "1.2K tokens today"},
      {"series", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.25, 1.1}},
      {"periods",
       {{{"label", "Daily"}, {"value", 1.1}, {"unit", "$"}, {"tokens", 1234}},
        {{"label", "Weekly"}, {"value", 3.3000000000000003}, {"unit", "$"}, {"tokens", 98765}}}},
      {"limits", nlohmann::json::array()},
  };
  EXPECT_EQ(value, expected);
  // Full precision on the wire, and limits present as an empty array.
  EXPECT_NE(value.dump().find("3.3000000000000003"), std::string::npos);
  EXPECT_NE(value.dump().find(R"("limits":[])"), std::string::npos);
  // Counts under 1000 take no unit, so 0 reads as "0 tokens today".
  EXPECT_EQ(openCodeValue(LocaleStrings(), sample(0))["caption"], "0 tokens today");
}

TEST(OpenCodeWidgetTest, UsesTheLocaleTexts) {
  LocaleStrings strings({{"period.daily", "Täglich"},
                         {"period.weekly", "Wöchentlich"},
                         {"caption.tokensToday", "heute {count} Tokens ({count})"}});
  nlohmann::json value = openCodeValue(strings, sample(2'500'000'000));
  // 2,500,000,000 becomes 2.5B, and {count} is filled at both places.
  EXPECT_EQ(value["caption"], "heute 2.5B Tokens (2.5B)");
  EXPECT_EQ(value["periods"][0]["label"], "Täglich");
  EXPECT_EQ(value["periods"][1]["label"], "Wöchentlich");
}

}  // namespace
}  // namespace kestrov
