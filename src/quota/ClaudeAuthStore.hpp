#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Time.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Clock.hpp"
#include "platform/Environment.hpp"
#include "platform/HttpTransport.hpp"
#include "platform/Keychain.hpp"
#include "platform/Sleeper.hpp"
#include "quota/AccessTokenSource.hpp"
#include "quota/ClaudeCredentials.hpp"
#include "quota/Endpoints.hpp"

namespace kestrov::ClaudeAuthStore {

// The keychain item in which Claude Code keeps its credentials when
// CLAUDE_CONFIG_DIR is not set; with it, the name gets a suffix (see
// Store::keychainService).
inline constexpr const char* kKeychainService = "Claude Code-credentials";
// The public OAuth client to which Claude Code's tokens are issued; sent
// when the stored credentials name no client of their own.
inline constexpr const char* kClientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
// How long the way out of the process waits for a running loader: a refresh's
// request timeout and the HTTP client's grace after it.
inline constexpr Seconds kExitWait{12.0};

// Claude Code's OAuth access token, read from the keychain or its credentials
// file, refreshed through the token endpoint shortly before it expires, and
// written back where it was found. Callers get the cached token at once; a
// stale cache is reloaded on a detached thread (at most one at a time).
//
// A refresh token works once, and Claude Code itself shares it: the store
// refreshes only under Claude Code's lock (RefreshLock), after reading the
// credentials again, writes the new tokens back before it hands them out,
// and never writes over a login that changed meanwhile. After a refused
// refresh it waits for new credentials (or an hour); after no answer it
// waits a minute, doubling up to an hour.
//
// Nothing here throws. The one line it logs says that refreshed credentials
// could not be written back (they are then kept in memory and written on a
// later load); every other failure ends as "no token".
class Store final : public AccessTokenSource {
 public:
  Store(const Environment& environment, const Clock& clock, HttpTransport& transport,
        Keychain& keychain, const Endpoints& endpoints, Sleeper& sleeper);
  // Waits for a running loader, which uses this object.
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The cached token (none at first), at once. Starts the loader when the
  // cache is older than its lifetime (300 s with a token, 30 s without) or
  // empty, and no loader runs.
  std::optional<std::string> currentAccessToken() override;
  // Forgets the token if it is the cached one and marks it rejected, so that
  // the next load refreshes it rather than handing it out again.
  void discardToken(const std::string& rejected) override;
  // How often a token different from the cached one was published.
  std::int64_t generation() const override;
  std::string usageURL() const override;
  std::string userAgent() const override;

  // Blocks until no loader runs (returns at once when none does).
  void waitForIdle();
  // For the way out of the process: waits at most `limit` for a running
  // loader (a refresh in flight must get to save the rotated token), then
  // tries once more to write back credentials whose save failed.
  void finishBeforeExit(Seconds limit);
  // Claude Code's configuration directory: CLAUDE_CONFIG_DIR (or ~/.claude
  // when it is unset or blank), tilde expanded.
  std::string configDirectory() const;
  // The credentials file: configDirectory() with "/.credentials.json" appended.
  std::string credentialsFilePath() const;
  // The keychain item: "Claude Code-credentials", or with CLAUDE_CONFIG_DIR
  // set and not blank, that name, "-" and the first 8 hex digits of the
  // SHA-256 of the variable's value (as given, in Unicode NFC).
  std::string keychainService() const;

 private:
  using Credentials = ClaudeCredentials::Credentials;
  struct Loaded;
  struct RefreshOutcome;
  struct PendingSave;
  struct BackOff;

  void startBackgroundLoad();
  void runLoader();
  std::optional<std::string> loadValidAccessToken();
  std::optional<std::string> refreshUnderLock(const Loaded& loaded, bool isRejected);
  std::optional<Loaded> readStoredCredentials() const;
  RefreshOutcome refresh(const Credentials& stored) const;
  std::optional<std::string> saveRefreshed(const Credentials& fresh, const std::string& spent,
                                           PreparedFile* file);
  bool writeDocument(const Loaded& current, const Credentials& fresh, PreparedFile* file);
  void retryPendingSave();
  bool refreshBackedOff(const Loaded& loaded);
  void noteRefreshFailure(bool refused, const Loaded& stored);
  std::optional<std::string> fallbackToken(const Credentials& stored, bool isRejected) const;
  void publish(const std::optional<std::string>& token);

  const Environment& environment_;
  const Clock& clock_;
  HttpTransport& transport_;
  Keychain& keychain_;
  const Endpoints endpoints_;
  Sleeper& sleeper_;

  // Touched only by the loader (at most one runs) or by finishBeforeExit,
  // which takes the loader's place.
  std::unique_ptr<PendingSave> pendingSave_;
  std::unique_ptr<BackOff> backOff_;
  double transientDelay_ = 0;  // seconds; the next wait after no answer

  // Guards every field below; never held across I/O.
  mutable std::mutex cacheLock_;
  std::condition_variable idle_;
  std::optional<std::string> cachedToken_;
  std::optional<TimePoint> cacheFilledAt_;
  bool refreshing_ = false;
  std::optional<std::string> rejectedToken_;
  std::int64_t generation_ = 0;
};

// Makes `store` the one behind currentAccessToken(). main calls it once,
// before the first read; the store must outlive every caller.
void install(Store& store);

// The installed store's finishBeforeExit(kExitWait); nothing before install().
void finishBeforeExit();

// The installed store's currentAccessToken(); none before install().
std::optional<std::string> currentAccessToken();

}  // namespace kestrov::ClaudeAuthStore
