/*
 * Tests fillPlaceholder's literal token replacement and loadLocaleStrings, which reads
 * locales/<KESTROV_LOCALE>.json (en when unset) relative to the environment's cwd. The loader
 * refuses unsafe names before touching the file, refuses non-regular files, and accepts only a
 * flat JSON object of strings. Each fixture test writes its own files into a fresh temporary
 * directory used as cwd.
 */
#include "widgets/Localization.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/JsonDocument.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "link/ProtocolError.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

TEST(FillPlaceholderTest, ReplacesEveryOccurrenceLiterallyAndOnlyTheToken) {
  struct Case {
    const char* name;
    const char* templ;
    const char* value;
    const char* expected;
  };
  // "value not rescanned": the inserted text is not searched again, so a value holding the token
  // cannot loop or expand.
  const Case cases[] = {
      {"twice", "{id} and {id}", "x", "x and x"},
      {"capitalised token untouched", "{ID} {Id}", "x", "{ID} {Id}"},
      {"other braces untouched", "{count} {id}", "x", "{count} x"},
      {"value not rescanned", "{id}", "{id}{id}", "{id}{id}"},
      {"no token", "plain", "x", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillPlaceholder(c.templ, "{id}", c.value), c.expected);
  }
}

class LoadLocaleStringsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeEnvironment env;
  // Pointing cwd at the temporary directory makes the loader read only files written by the test.
  void SetUp() override { env.cwd = dir.path().string(); }
};

TEST_F(LoadLocaleStringsTest, ReadsTheChosenLanguageVerbatim) {
  dir.write("locales/en.json", R"({"period.daily":"Daily","a":""})");
  // A file for the empty name, read only after KESTROV_LOCALE is set to "" below.
  dir.write("locales/.json", R"({"k":"empty-name"})");
  LocaleStrings en = loadLocaleStrings(env);
  EXPECT_EQ(en.text("period.daily", "x"), "Daily");
  EXPECT_EQ(en.text("a", "fallback"), "") << "an empty text is used, not the default";
  EXPECT_EQ(en.text("missing", "fallback"), "fallback");

  // A set but empty variable is taken as the name itself, giving locales/.json rather than
  // English.
  env.variables["KESTROV_LOCALE"] = "";
  EXPECT_EQ(loadLocaleStrings(env).text("k", ""), "empty-name");
}

TEST_F(LoadLocaleStringsTest, MissingLanguageFileFailsWithoutFallingBackToEnglish) {
  dir.write("locales/en.json", R"({})");
  env.variables["KESTROV_LOCALE"] = "de";
  try {
    loadLocaleStrings(env);
    FAIL() << "expected a failure";
  } catch (const std::system_error& e) {
    // Failing to open surfaces as a std::system_error whose text names the missing path.
    EXPECT_NE(std::string(e.what()).find("locales/de.json"), std::string::npos) << e.what();
  }
}

TEST_F(LoadLocaleStringsTest, AcceptsOnlyPlainNamesAndRefusesOthersBeforeReading) {
  // Each refused name has a file, so only the name can be the reason.
  const char* refused[] = {"en@x=", "de@calendar=", "../locales/en", "en US", "de.ch", "\xff"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    dir.write(std::string("locales/") + name + ".json", R"({"k":"v"})");
    env.variables["KESTROV_LOCALE"] = name;
    try {
      loadLocaleStrings(env);
      FAIL() << "expected a failure";
    } catch (const ProtocolError& e) {
      // rfind with position 0 tests for a prefix: the description must start with this sentence.
      EXPECT_EQ(e.description().rfind("KESTROV_LOCALE may hold only letters, digits", 0), 0u);
    }
  }
  // Underscores, hyphens and a sixteen-letter name are all accepted.
  for (const char* name : {"pt_BR", "zh-Hant", "abcdefghijklmnop"}) {
    SCOPED_TRACE(name);
    dir.write(std::string("locales/") + name + ".json", R"({"k":"v"})");
    env.variables["KESTROV_LOCALE"] = name;
    EXPECT_EQ(loadLocaleStrings(env).text("k", ""), "v");
  }
}

TEST_F(LoadLocaleStringsTest, AFifoInPlaceOfTheFileFailsWithoutWaitingForAWriter) {
  std::filesystem::create_directories(dir.path() / "locales");
  // Opening a FIFO for reading would block until a writer appears, so the loader must refuse it as
  // not a regular file.
  ASSERT_EQ(::mkfifo((dir.path() / "locales/en.json").c_str(), 0600), 0);
  try {
    loadLocaleStrings(env);
    FAIL() << "expected a failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
  }
}

TEST_F(LoadLocaleStringsTest, RejectsAnythingButAFlatStringMap) {
  env.variables["KESTROV_LOCALE"] = "de";
  // Valid JSON of the wrong shape (a number value, an array, a nested object) is a ProtocolError
  // naming the file.
  for (const char* content : {R"({"a":1})", R"(["a","b"])", R"({"a":{"b":"c"}})"}) {
    SCOPED_TRACE(content);
    dir.write("locales/de.json", content);
    try {
      loadLocaleStrings(env);
      FAIL() << "expected a failure";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.description(), "locales/de.json is not a flat string map");
    }
  }
  // Text the JSON reader rejects, including an empty file, a bare string and null, surfaces as
  // JsonSyntaxError instead.
  for (const char* content : {"{not json", R"("text")", "null", ""}) {
    SCOPED_TRACE(content);
    dir.write("locales/de.json", content);
    EXPECT_THROW(loadLocaleStrings(env), JsonSyntaxError);
  }
}

}  // namespace
}  // namespace kestrov
