#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "quota/AccessTokenSource.hpp"
#include "quota/Endpoints.hpp"
#include "common/Time.hpp"
#include "platform/Clock.hpp"
#include "platform/Environment.hpp"
#include "platform/HttpTransport.hpp"
#include "platform/Keychain.hpp"

namespace kestrov::ClaudeAuthStore {

// The keychain item in which Claude Code keeps its credentials.
inline constexpr const char* kKeychainService = "Claude Code-credentials";
// The OAuth client on whose behalf tokens are refreshed.
inline constexpr const char* kClientId = "1b0c96c0-4b86-5b3b-0c0a-77f2f7e76d14";

// Claude Code's OAuth access token, read from the keychain or its credentials
// file, refreshed through the token endpoint shortly before it expires, and
// written back where it was found. Callers get the cached token at once; a
// stale cache is reloaded on a detached thread (at most one at a time).
// Nothing here throws, logs or reports: failures end as "no token".
class Store final : public AccessTokenSource {
 public:
  Store(const Environment& environment, const Clock& clock, HttpTransport& transport,
        Keychain& keychain, const Endpoints& endpoints);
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

  // Blocks until no loader runs (returns at once when none does).
  void waitForIdle();
  // The credentials file: CLAUDE_CONFIG_DIR (or ~/.claude when it is unset or
  // blank), tilde expanded, with "/.credentials.json" appended.
  std::string credentialsFilePath() const;

 private:
  struct Credentials;
  struct Loaded;

  void startBackgroundLoad();
  void runLoader();
  // Sets `published` when it has already published its result (after a
  // refresh, before the save).
  std::optional<std::string> loadValidAccessToken(bool& published);
  std::optional<Loaded> readStoredCredentials() const;
  std::optional<Credentials> refresh(const std::string& refreshToken) const;
  void save(const Credentials& credentials, const Loaded& loaded) const;
  void publish(const std::optional<std::string>& token);

  const Environment& environment_;
  const Clock& clock_;
  HttpTransport& transport_;
  Keychain& keychain_;
  const Endpoints endpoints_;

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

// The installed store's currentAccessToken(); none before install().
std::optional<std::string> currentAccessToken();

}  // namespace kestrov::ClaudeAuthStore
