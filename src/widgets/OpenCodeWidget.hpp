#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "widgets/Localization.hpp"
#include "usage/OpenCodeUsageScanner.hpp"

namespace kestrov {

// The value of the ai-usage.opencode widget from the process-wide scanner at
// the current time. Never fails: without data it is {"state":"unknown"}.
nlohmann::json openCodeValue(const LocaleStrings& strings);

// The widget value for one scan outcome: {"state":"unknown"} for an absent
// result, else the "ok" object with today's cost as the headline, the
// tokens-today caption, the daily series and the daily and weekly periods.
nlohmann::json openCodeValue(const LocaleStrings& strings,
                             const std::optional<OpenCodeUsageScanner::Result>& result);

}  // namespace kestrov
