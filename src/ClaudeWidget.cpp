/*
 * Gives the Claude widget's value, always {"state":"unknown"}, whatever the strings.
 */
#include "ClaudeWidget.hpp"

namespace kestrov {

nlohmann::json claudeValue(const LocaleStrings&) { return {{"state", "unknown"}}; }

}  // namespace kestrov
