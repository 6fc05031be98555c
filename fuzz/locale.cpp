// A locale name (the first line) and the locale file chosen by it (the rest).
// Beyond not crashing: a name that is not plain is refused before any file
// is read, loading fails only with the program's own errors, and the clock
// time is formatted for every name, however odd.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "FuzzInput.hpp"
#include "common/JsonDocument.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "link/ProtocolError.hpp"
#include "platform/ShortTimeFormat.hpp"
#include "widgets/Catalog.hpp"
#include "widgets/Localization.hpp"

using namespace kestrov;

namespace {

// A directory of this process's own, holding locales/, reused by every input.
const std::filesystem::path& workDirectory() {
  static const auto* path = [] {
    auto* made = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("kestrov-fuzz-locale-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*made / "locales");
    return made;
  }();
  return *path;
}

void loadOne(std::string_view name, std::string_view content) {
  test::FakeEnvironment environment;
  environment.cwd = workDirectory().string();
  environment.variables["KESTROV_LOCALE"] = std::string(name);
  bool plain = isPlainLocaleName(name);
  // Long names are refused by the file system: nothing to write then.
  std::filesystem::path file = workDirectory() / "locales" / (std::string(name) + ".json");
  bool written = false;
  if (plain && name.size() < 200) {
    std::ofstream(file, std::ios::binary).write(content.data(), content.size());
    written = true;
  }
  try {
    LocaleStrings strings = loadLocaleStrings(environment);
    if (!plain) std::abort();
    try {
      (void)makeCatalog(strings);
    } catch (const ProtocolError&) {
    }
  } catch (const ProtocolError&) {
  } catch (const JsonSyntaxError&) {
  } catch (const std::system_error&) {
    if (!plain) std::abort();
  }
  if (written) std::filesystem::remove(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [name, content] = fuzz::firstLineAndRest(fuzz::asText(data, size));
  loadOne(name, content);
  // ICU gets every name; the plain ones as they are, the rest as the root.
  if (formatShortTime(fromUnixSeconds(1'767'225'600), std::string(name)).empty()) std::abort();
  return 0;
}
