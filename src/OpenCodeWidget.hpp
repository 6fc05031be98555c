#pragma once

#include <nlohmann/json.hpp>

#include "Localization.hpp"

namespace kestrov {

// The value of the ai-usage.opencode widget. Never fails: without data it is
// {"state":"unknown"}.
nlohmann::json openCodeValue(const LocaleStrings& strings);

}  // namespace kestrov
