/*
 * Formats an OpenCode usage scan as the ai-usage.opencode widget value: today's cost in dollars is
 * the headline, the caption gives today's tokens in compact form, and a daily and a weekly period
 * each carry cost with tokens.
 */
#include "widgets/OpenCodeWidget.hpp"

#include "widgets/TokenCount.hpp"
#include "platform/Clock.hpp"

namespace kestrov {
namespace {

nlohmann::json period(const std::string& label, double cost, std::int64_t tokens) {
  return {{"label", label}, {"value", cost}, {"unit", "$"}, {"tokens", tokens}};
}

}  // namespace

nlohmann::json openCodeValue(const LocaleStrings& strings) {
  return openCodeValue(strings, OpenCodeUsageScanner::scan(systemClock().now()));
}

nlohmann::json openCodeValue(const LocaleStrings& strings,
                             const std::optional<OpenCodeUsageScanner::Result>& result) {
  if (!result) return {{"state", "unknown"}};
  std::string daily = strings.text("period.daily", "Daily");
  std::string weekly = strings.text("period.weekly", "Weekly");
  // The localized template has its {count} token replaced by the compact count; e.g. 1,234 tokens
  // gives "1.2K tokens today" with the default text.
  std::string caption = fillPlaceholder(strings.text("caption.tokensToday", "{count} tokens today"),
                                        "{count}", formatTokenCount(result->tokensToday));
  return {
      {"state", "ok"},
      {"value", result->costToday},
      {"unit", "$"},
      {"caption", caption},
      {"series", result->series},
      {"periods",
       nlohmann::json::array({period(daily, result->costToday, result->tokensToday),
                              period(weekly, result->costThisWeek, result->tokensThisWeek)})},
      {"limits", nlohmann::json::array()},
  };
}

}  // namespace kestrov
