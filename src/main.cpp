#include <cstdlib>
#include <exception>

#include "common/Log.hpp"
#include "link/Plugin.hpp"
#include "link/PluginError.hpp"
#include "link/ProtocolError.hpp"
#include "platform/CurlHttpTransport.hpp"
#include "platform/StopSignals.hpp"
#include "quota/ClaudeAuthStore.hpp"
#include "quota/ClaudeUsageClient.hpp"
#include "quota/Endpoints.hpp"
#include "widgets/Catalog.hpp"
#include "widgets/Localization.hpp"
#include "widgets/Widget.hpp"

using namespace kestrov;

namespace {

// A token refresh in flight when the process is told to end must still get to
// write the rotated refresh token back.
void finishCredentialWork() {
  ClaudeAuthStore::shared().finishBeforeExit(ClaudeAuthStore::kExitWait);
}

int runPlugin() {
  // Before any other thread exists, so that every thread leaves the stop
  // signals to the one that waits for them.
  deferStopSignals(finishCredentialWork);
  // libcurl's global set-up must happen before any thread exists.
  initializeHttp();
  LocaleStrings strings = loadLocaleStrings();
  nlohmann::json catalog = makeCatalog(strings);
  // A bad endpoint override is a start-up failure, before any connection.
  currentEndpoints() = loadEndpoints(processEnvironment());
  ClaudeUsageClient::configureShared(ClaudeAuthStore::shared(), systemHttpTransport());
  Plugin plugin(
      "ai-usage", std::move(catalog),
      [&strings](const nlohmann::json& widget) { return readWidget(widget, strings); },
      [](const nlohmann::json&, const std::string&, const nlohmann::json&) -> nlohmann::json {
        throw PluginError("action_not_allowed", "This widget has no actions.");
      });
  plugin.run();
  finishCredentialWork();
  return 0;
}

}  // namespace

int main() {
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
