/*
 * Routes a widget read request to the Claude or OpenCode value builder by its metric name.
 */
#include "widgets/Widget.hpp"

#include "widgets/ClaudeWidget.hpp"
#include "widgets/OpenCodeWidget.hpp"
#include "link/PluginError.hpp"

namespace kestrov {

nlohmann::json readWidget(const nlohmann::json& widget, const LocaleStrings& strings) {
  auto metric = widget.find("metric");
  if (metric == widget.end() || !metric->is_string()) {
    throw PluginError("internal", "read request without a 'metric'");
  }
  const auto& name = metric->get_ref<const std::string&>();
  if (name == "claude") return claudeValue(strings);
  if (name == "opencode") return openCodeValue(strings);

  // For an unknown metric the error names the widget's id when it is a string, and otherwise the
  // metric itself, in a localized message.
  std::string shown = name;
  if (auto id = widget.find("id"); id != widget.end() && id->is_string()) {
    shown = id->get<std::string>();
  }
  std::string message = fillPlaceholder(
      strings.text("error.unknown_widget", "Unknown AI-usage widget '{id}'."), "{id}", shown);
  throw PluginError("unknown_widget", message);
}

}  // namespace kestrov
