#pragma once

#include <nlohmann/json.hpp>

#include "widgets/Localization.hpp"

namespace kestrov {

// The widget catalog announced in the hello: ai-usage.claude, then
// ai-usage.opencode, each with its fourteen members. Throws ProtocolError
// naming the locale file and the key when one of the five catalog texts
// ("category.aiUsage", "widget.claude.name", "widget.claude.hint",
// "widget.opencode.name", "widget.opencode.hint") is missing.
nlohmann::json makeCatalog(const LocaleStrings& strings);

}  // namespace kestrov
