/*
 * Builds the widget catalog as a JSON array of two descriptors, one per metric, whose category,
 * name and hint come from the locale strings; a missing text stops the build with a ProtocolError
 * instead of sending an empty field.
 */
#include "widgets/Catalog.hpp"

#include "link/ProtocolError.hpp"

namespace kestrov {
namespace {

const std::string& requiredText(const LocaleStrings& strings, const std::string& key) {
  if (const std::string* text = strings.find(key)) return *text;
  // Maps built in code have no source, so the message names the strings generically.
  std::string file = strings.source().empty() ? "the locale strings" : strings.source();
  throw ProtocolError(file + " has no text for the key \"" + key + "\"");
}

nlohmann::json descriptor(const LocaleStrings& strings, const std::string& widget,
                          const char* sample) {
  // Every other member is fixed, and the three null members are sent explicitly as JSON null.
  return {
      {"id", "ai-usage." + widget},
      {"category", requiredText(strings, "category.aiUsage")},
      {"name", requiredText(strings, "widget." + widget + ".name")},
      {"type", "stats"},
      {"defaultSize", "2x1"},
      {"allowedSizes", {"1x1", "2x1", "4x1", "4x2"}},
      {"metric", widget},
      {"tier", "plus"},
      {"icon", "terminal"},
      {"sample", sample},
      {"hint", requiredText(strings, "widget." + widget + ".hint")},
      {"format", nullptr},
      {"thresholds", nullptr},
      {"history", nullptr},
  };
}

}  // namespace

nlohmann::json makeCatalog(const LocaleStrings& strings) {
  return nlohmann::json::array({
      descriptor(strings, "claude", "23 %"),
      descriptor(strings, "opencode", "0,00 $"),
  });
}

}  // namespace kestrov
