#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "usage/ClaudeLogScanner.hpp"
#include "quota/ClaudeUsageClient.hpp"
#include "widgets/Localization.hpp"
#include "common/Time.hpp"

namespace kestrov {

// The local figures summed from Claude Code's logs, paired with the windows.
using ClaudeLocalFigures = ClaudeLogScanner::Result;

// The value of the ai-usage.claude widget, from the shared usage client and
// the log scanner. Never fails: without data it is {"state":"unknown"}.
nlohmann::json claudeValue(const LocaleStrings& strings);

// The widget value for a quota: "ok" with periods and limits when at least one
// window is known (then, and only then, `scanLogs` is called once), else
// "warning" with the outage notice, else "unknown".
nlohmann::json claudeValue(const LocaleStrings& strings, const ClaudeUsageClient::Quota& quota,
                           const std::function<ClaudeLocalFigures()>& scanLogs);

// The notice text for an outage, from the locale strings or their defaults.
std::string outageNotice(const ClaudeUsageClient::Outage& outage, const LocaleStrings& strings);

// The local clock time of `t` in the short style of KESTROV_LOCALE (read at
// each call, verbatim; "en" when unset), without a date.
std::string shortTime(TimePoint t);

}  // namespace kestrov
