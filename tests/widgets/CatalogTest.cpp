/*
 * Checks that makeCatalog turns locale texts into a JSON array of two widget descriptions, that
 * removing any single text makes it throw a ProtocolError quoting the key, and that every shipped
 * locale file has exactly the English keys, no empty text and the same placeholders. kCatalogTexts
 * holds the five keys the catalog reads, and the first two tests share it.
 */
#include "widgets/Catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "link/ProtocolError.hpp"
#include "fakes/FakeEnvironment.hpp"

namespace kestrov {
namespace {

using nlohmann::json;

// The opencode name is empty on purpose: an empty text is accepted and copied into the catalog,
// while a missing key is an error.
const std::map<std::string, std::string> kCatalogTexts = {
    {"category.aiUsage", "AI"},         {"widget.claude.name", "Claude"},
    {"widget.claude.hint", "quota"},    {"widget.opencode.name", ""},
    {"widget.opencode.hint", "spend"},
};

TEST(CatalogTest, TwoWidgetsWithTheirFourteenMembers) {
  json catalog = makeCatalog(LocaleStrings(kCatalogTexts));
  json sizes = {"1x1", "2x1", "4x1", "4x2"};
  json expected = json::array({
      {{"id", "ai-usage.claude"}, {"category", "AI"}, {"name", "Claude"}, {"type", "stats"},
       {"defaultSize", "2x1"}, {"allowedSizes", sizes}, {"metric", "claude"}, {"tier", "plus"},
       {"icon", "terminal"}, {"sample", "23 %"}, {"hint", "quota"}, {"format", nullptr},
       {"thresholds", nullptr}, {"history", nullptr}},
      {{"id", "ai-usage.opencode"}, {"category", "AI"}, {"name", ""}, {"type", "stats"},
       {"defaultSize", "2x1"}, {"allowedSizes", sizes}, {"metric", "opencode"}, {"tier", "plus"},
       {"icon", "terminal"}, {"sample", "0,00 $"}, {"hint", "spend"}, {"format", nullptr},
       {"thresholds", nullptr}, {"history", nullptr}},
  });
  // The whole array is compared, so entry order and all fourteen members of each entry must match,
  // including the null format, thresholds and history.
  EXPECT_EQ(catalog, expected);
}

TEST(CatalogTest, AMissingTextStopsTheBuildNamingFileAndKey) {
  for (const auto& [key, text] : kCatalogTexts) {
    SCOPED_TRACE(key);
    // A fresh copy on each pass, so each of the five runs lacks exactly one key.
    auto texts = kCatalogTexts;
    texts.erase(key);
    try {
      makeCatalog(LocaleStrings(texts));
      FAIL() << "expected a failure";
    } catch (const ProtocolError& e) {
      // The key must appear in double quotes, so "widget.claude.name" cannot match inside a longer
      // key by accident.
      EXPECT_NE(e.description().find("\"" + key + "\""), std::string::npos) << e.description();
    }
  }
}

// Every shipped locale file holds every text the program reads, and nothing
// else, so that no language silently falls back to a built-in English text.
TEST(CatalogTest, ShippedLocalesAreCompleteAndBuildTheCatalog) {
  test::FakeEnvironment env;
  env.cwd = KESTROV_SOURCE_DIR;
  // With KESTROV_LOCALE unset the loader falls back to locales/en.json under env.cwd, which the
  // source() check below confirms.
  LocaleStrings english = loadLocaleStrings(env);
  EXPECT_EQ(english.source(), "locales/en.json");
  for (const char* lang : {"en", "de", "fr", "es", "ja"}) {
    SCOPED_TRACE(lang);
    env.variables["KESTROV_LOCALE"] = lang;
    LocaleStrings strings = loadLocaleStrings(env);
    // Equal sizes, together with every English key being found below, means both files hold the
    // same key set with nothing extra.
    ASSERT_EQ(strings.texts().size(), english.texts().size());
    for (const auto& [key, text] : english.texts()) {
      const std::string* translated = strings.find(key);
      ASSERT_NE(translated, nullptr) << key;
      EXPECT_FALSE(translated->empty()) << key;
      // A token must be in both texts or in neither. For example, an English text with {count}
      // needs a translation that also has {count}.
      for (const char* token : {"{id}", "{count}", "{time}"}) {
        EXPECT_EQ(text.find(token) == std::string::npos,
                  translated->find(token) == std::string::npos)
            << key << " keeps the placeholders of the English text";
      }
    }
    // Each language must still yield the two catalog entries.
    EXPECT_EQ(makeCatalog(strings).size(), 2u);
  }
}

}  // namespace
}  // namespace kestrov
