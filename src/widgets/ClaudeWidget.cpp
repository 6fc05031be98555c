/*
 * Turns a Claude quota and the local log figures into the ai-usage.claude widget value. The
 * one-argument claudeValue fetches the quota at the current time and hands the two-argument form a
 * callback that scans the logs, so the scan runs only when a quota window is known. Outage notices
 * are localized texts, and a rate-limit notice with a known end fills in the local short time of
 * that end.
 */
#include "widgets/ClaudeWidget.hpp"

#include "platform/Clock.hpp"
#include "platform/Environment.hpp"
#include "platform/ShortTimeFormat.hpp"

namespace kestrov {
namespace {

using nlohmann::json;

json periodObject(const std::string& label, double percent, std::int64_t tokens) {
  return {{"label", label}, {"value", percent}, {"unit", "%"}, {"tokens", tokens}};
}

json limitObject(const std::string& label, const ClaudeQuotaWindow& window, double spent,
                 std::int64_t tokens) {
  json limit = {
      {"label", label}, {"percent", window.percent}, {"spentUSD", spent}, {"spentTokens", tokens}};
  // An unknown reset time is left out, never sent as null.
  if (window.resetsAt) limit["resetsAt"] = *window.resetsAt;
  return limit;
}

}  // namespace

json claudeValue(const LocaleStrings& strings) {
  ClaudeUsageClient::Quota quota = ClaudeUsageClient::fetchQuota(systemClock().now());
  return claudeValue(strings, quota, [] { return ClaudeLogScanner::scan(systemClock().now()); });
}

json claudeValue(const LocaleStrings& strings, const ClaudeUsageClient::Quota& quota,
                 const std::function<ClaudeLocalFigures()>& scanLogs) {
  // With neither window known, an outage turns the widget into a warning; no outage means nothing
  // is known yet.
  if (!quota.daily && !quota.weekly) {
    if (!quota.outage) return {{"state", "unknown"}};
    return {{"state", "warning"}, {"notice", outageNotice(*quota.outage, strings)}};
  }
  ClaudeLocalFigures figures = scanLogs();
  std::string dailyLabel = strings.text("period.daily", "Daily");
  std::string weeklyLabel = strings.text("period.weekly", "Weekly");

  json periods = json::array();
  json limits = json::array();
  if (quota.daily) {
    // Each period gets the matching tokens, today's for daily and this week's for weekly, and the
    // limits take their spent figures from the same scan.
    periods.push_back(periodObject(dailyLabel, quota.daily->percent, figures.tokensToday));
    limits.push_back(limitObject(dailyLabel, *quota.daily, figures.costToday, figures.tokensToday));
  }
  if (quota.weekly) {
    periods.push_back(periodObject(weeklyLabel, quota.weekly->percent, figures.tokensThisWeek));
    limits.push_back(
        limitObject(weeklyLabel, *quota.weekly, figures.costThisWeek, figures.tokensThisWeek));
  }
  // The headline prefers the daily percent and uses the weekly one only when the daily window is
  // absent; the early return guarantees that one of them exists.
  double value = quota.daily ? quota.daily->percent : quota.weekly->percent;
  return {
      {"state", "ok"}, {"value", value}, {"unit", "%"}, {"periods", periods}, {"limits", limits}};
}

std::string outageNotice(const ClaudeUsageClient::Outage& outage, const LocaleStrings& strings) {
  using Kind = ClaudeUsageClient::Outage::Kind;
  if (outage.kind == Kind::Unavailable) {
    return strings.text("notice.unavailable", "Anthropic unreachable");
  }
  if (outage.kind == Kind::Forbidden) {
    return strings.text("notice.forbidden",
                        "Claude login cannot read usage \u2014 sign in again in Claude Code");
  }
  // A rate limit without an end time gets the notice that names no time.
  if (!outage.until) {
    return strings.text("notice.rateLimited", "Anthropic is rate-limiting requests");
  }
  return fillPlaceholder(strings.text("notice.rateLimitedUntil",
                                      "Anthropic is rate-limiting requests \u00b7 back at {time}"),
                         "{time}", shortTime(*outage.until));
}

std::string shortTime(TimePoint t) {
  std::string locale = processEnvironment().variable("KESTROV_LOCALE").value_or("en");
  return formatShortTime(t, locale);
}

}  // namespace kestrov
