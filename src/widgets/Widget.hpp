#pragma once

#include <nlohmann/json.hpp>

#include "widgets/Localization.hpp"

namespace kestrov {

// Answers a read request: dispatches on the widget object's "metric" and
// returns the widget value. Throws PluginError "internal" when there is no
// string metric, and "unknown_widget" for a metric it does not know.
nlohmann::json readWidget(const nlohmann::json& widget, const LocaleStrings& strings);

}  // namespace kestrov
