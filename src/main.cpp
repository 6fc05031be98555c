#include <csignal>
#include <cstdlib>
#include <exception>

#include "common/Log.hpp"
#include "link/Plugin.hpp"
#include "link/PluginError.hpp"
#include "link/ProtocolError.hpp"
#include "platform/Clock.hpp"
#include "platform/CurlHttpTransport.hpp"
#include "platform/DirectoryWatcher.hpp"
#include "platform/Environment.hpp"
#include "platform/Keychain.hpp"
#include "platform/Sleeper.hpp"
#include "platform/StopSignals.hpp"
#include "quota/ClaudeAuthStore.hpp"
#include "quota/ClaudeUsageClient.hpp"
#include "quota/Endpoints.hpp"
#include "usage/ClaudeLogScanner.hpp"
#include "usage/ClaudePricing.hpp"
#include "usage/OpenCodeUsageScanner.hpp"
#include "widgets/Catalog.hpp"
#include "widgets/Localization.hpp"
#include "widgets/Widget.hpp"

using namespace kestrov;

namespace {

// Builds the data sources on the real platform and installs them behind their
// entry points. None is ever destroyed: a detached credential loader or an
// abandoned HTTP exchange may still use them while the process ends.
// Throws ProtocolError for a bad endpoint override and std::runtime_error for
// a bad file of prices.
void installDataSources(const Environment& environment) {
  HttpTransport& transport = systemHttpTransport();
  const Endpoints endpoints = loadEndpoints(environment);
  auto* store = new ClaudeAuthStore::Store(environment, systemClock(), transport, systemKeychain(),
                                           endpoints, systemSleeper());
  ClaudeAuthStore::install(*store);
  ClaudeUsageClient::install(*new ClaudeUsageClient::Client(*store, transport, systemClock()));
  auto* pricing = new ClaudePricing::Table(ClaudePricing::loadTable(environment));
  ClaudePricing::install(*pricing);
  // Without a watcher (none on this system, or none to be had) the scanner
  // walks the log trees on every uncached scan.
  ClaudeLogScanner::install(
      *new ClaudeLogScanner::Scanner(environment, *pricing, makeDirectoryWatcher()));
  OpenCodeUsageScanner::install(*new OpenCodeUsageScanner::Scanner(environment));
}

int runPlugin() {
  // Before any other thread exists, so that every thread leaves the stop
  // signals to the one that waits for them; a token refresh in flight still
  // gets to write the rotated token back.
  deferStopSignals(ClaudeAuthStore::finishBeforeExit);
  // libcurl's global set-up must happen before any thread exists.
  initializeHttp();
  const Environment& environment = processEnvironment();
  LocaleStrings strings = loadLocaleStrings(environment);
  nlohmann::json catalog = makeCatalog(strings);
  // A bad endpoint override is a start-up failure, before any connection.
  installDataSources(environment);
  Plugin plugin(
      "ai-usage", std::move(catalog),
      [&strings](const nlohmann::json& widget) { return readWidget(widget, strings); },
      [](const nlohmann::json&, const std::string&, const nlohmann::json&) -> nlohmann::json {
        throw PluginError("action_not_allowed", "This widget has no actions.");
      });
  plugin.run(environment);
  // A token refresh in flight must still get to write the rotated token back.
  ClaudeAuthStore::finishBeforeExit();
  return 0;
}

}  // namespace

int main() {
  // A standard error that is a closed pipe must not end the process at its
  // first log line: every write reports its failure instead.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = runPlugin();
  } catch (const ProtocolError& e) {
    log(e.description());
  } catch (const std::exception& e) {
    log(e.what());
  } catch (...) {
    log("unknown error");
  }
  // Leave without running static destructors or atexit handlers: a detached
  // credential loader or an abandoned HTTP exchange may still be running, and
  // must not see the libraries it uses torn down under it. Everything the
  // process writes goes out unbuffered, so nothing is lost.
  std::_Exit(status);
}
