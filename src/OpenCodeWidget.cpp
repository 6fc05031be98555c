/*
 * Gives the OpenCode widget's value, always {"state":"unknown"}, whatever the strings.
 */
#include "OpenCodeWidget.hpp"

namespace kestrov {

nlohmann::json openCodeValue(const LocaleStrings&) { return {{"state", "unknown"}}; }

}  // namespace kestrov
