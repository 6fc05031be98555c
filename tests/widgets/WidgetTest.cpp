/*
 * Tests that readWidget refuses a request it cannot map to a widget, throwing PluginError with a
 * code and message. A metric that is missing or not a string is "internal". An unknown metric is
 * "unknown_widget", and its message names the id when the id is a string and the metric otherwise,
 * using the error.unknown_widget template when one is given.
 */
#include "widgets/Widget.hpp"

#include <gtest/gtest.h>

#include "link/PluginError.hpp"

namespace kestrov {
namespace {

using nlohmann::json;

TEST(ReadWidgetTest, RefusesWidgetsItCannotName) {
  struct Case {
    json widget;
    LocaleStrings strings;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {json::object(), {}, "internal", "read request without a 'metric'"},
      {{{"metric", 3}}, {}, "internal", "read request without a 'metric'"},
      {{{"metric", "Claude"}}, {}, "unknown_widget", "Unknown AI-usage widget 'Claude'."},
      {{{"metric", "x"}, {"id", "ai-usage.x"}}, {}, "unknown_widget",
       "Unknown AI-usage widget 'ai-usage.x'."},
      {{{"metric", "x"}, {"id", 7}}, {}, "unknown_widget", "Unknown AI-usage widget 'x'."},
      {{{"metric", "x"}},
       LocaleStrings(std::map<std::string, std::string>{{"error.unknown_widget", "{id}? no {id}"}}),
       "unknown_widget",
       "x? no x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget.dump());
    try {
      readWidget(c.widget, c.strings);
      FAIL() << "expected a failure";
    } catch (const PluginError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrov
