#include "quota/ClaudeAuthStore.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonDocument.hpp"
#include "common/Log.hpp"
#include "common/Paths.hpp"
#include "common/Whitespace.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/FileReader.hpp"
#include "platform/LockDirectory.hpp"
#include "platform/Sha256.hpp"
#include "platform/UnicodeNormalization.hpp"
#include "quota/RefreshLock.hpp"

namespace kestrov::ClaudeAuthStore {

using nlohmann::json;

namespace {

// How long a published result is handed out before the next load.
constexpr Seconds kLifetimeWithToken{300};
constexpr Seconds kLifetimeWithoutToken{30};
// A token with at most this much time left is refreshed before use.
constexpr double kRefreshMarginMs = 300000.0;
constexpr Seconds kRefreshTimeout{10.0};
// After a refused refresh: no new attempt for this long unless the stored
// credentials change. After no answer: the first wait, doubled per failure
// up to the same bound.
constexpr double kRefusedRefreshWait = 3600.0;
constexpr double kFirstTransientWait = 60.0;
constexpr double kMaxTransientWait = 3600.0;

double nowMilliseconds(const Clock& clock) { return toUnixSeconds(clock.now()) * 1000.0; }

std::optional<json> parseObject(std::string_view bytes) {
  std::optional<json> document = parseJsonDocument(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hex digits with hyphens.
bool isCanonicalUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

}  // namespace

// Credentials together with where they came from and the whole document they
// were read from, whose other members a save carries over. `text` and
// `modified` tell whether the stored credentials changed since.
struct Store::Loaded {
  Credentials credentials;
  bool fromKeychain = false;
  std::string location;  // the keychain service, or the file's path
  json document;
  std::string text;
  std::optional<TimePoint> modified;  // the file's; none for the keychain
};

// What the token endpoint made of a refresh: new credentials, or why none.
struct Store::RefreshOutcome {
  std::optional<Credentials> fresh;
  bool refused = false;  // a 4xx answer, as opposed to no answer or a 5xx
};

// Refreshed credentials that could not be written back, and the refresh
// token they replace: the stored one must still be that to write them.
struct Store::PendingSave {
  Credentials fresh;
  std::string spentRefreshToken;
};

// No refresh before `until`, or (after a refused one) before the stored
// credentials change from `text` / `modified`.
struct Store::BackOff {
  TimePoint until;
  bool untilCredentialsChange = false;
  std::string text;
  std::optional<TimePoint> modified;
};

Store::Store(const Environment& environment, const Clock& clock, HttpTransport& transport,
             Keychain& keychain, const Endpoints& endpoints, Sleeper& sleeper)
    : environment_(environment),
      clock_(clock),
      transport_(transport),
      keychain_(keychain),
      endpoints_(endpoints),
      sleeper_(sleeper) {}

Store::~Store() { waitForIdle(); }

std::optional<std::string> Store::currentAccessToken() {
  std::optional<std::string> token;
  bool startLoader = false;
  {
    std::lock_guard lock(cacheLock_);
    token = cachedToken_;
    Seconds lifetime = cachedToken_ ? kLifetimeWithToken : kLifetimeWithoutToken;
    // A clock set back gives a negative age, which counts as fresh.
    bool stale = !cacheFilledAt_ || clock_.now() - *cacheFilledAt_ > lifetime;
    if (stale && !refreshing_) {
      refreshing_ = true;
      startLoader = true;
    }
  }
  if (startLoader) startBackgroundLoad();
  return token;
}

void Store::discardToken(const std::string& rejected) {
  std::lock_guard lock(cacheLock_);
  if (cachedToken_ && *cachedToken_ == rejected) {
    cachedToken_.reset();
    cacheFilledAt_.reset();
  }
  rejectedToken_ = rejected;
}

std::int64_t Store::generation() const {
  std::lock_guard lock(cacheLock_);
  return generation_;
}

std::string Store::usageURL() const { return endpoints_.usageURL; }

std::string Store::userAgent() const { return endpoints_.userAgent; }

void Store::waitForIdle() {
  std::unique_lock lock(cacheLock_);
  idle_.wait(lock, [this] { return !refreshing_; });
}

void Store::finishBeforeExit(Seconds limit) {
  {
    std::unique_lock lock(cacheLock_);
    if (!idle_.wait_for(lock, limit, [this] { return !refreshing_; })) return;
    if (!pendingSave_) return;
    // Take the loader's place, so that no loader starts meanwhile.
    refreshing_ = true;
  }
  retryPendingSave();
  std::lock_guard lock(cacheLock_);
  refreshing_ = false;
  idle_.notify_all();
}

std::string Store::configDirectory() const {
  std::optional<std::string> configured = environment_.variable("CLAUDE_CONFIG_DIR");
  // One directory, taken as it is; only an all-blank value means "not set".
  std::string directory = configured && !isBlank(*configured) ? *configured : "~/.claude";
  return expandTilde(directory, environment_.homeDirectory());
}

std::string Store::credentialsFilePath() const { return configDirectory() + "/.credentials.json"; }

std::string Store::keychainService() const {
  std::optional<std::string> configured = environment_.variable("CLAUDE_CONFIG_DIR");
  if (!configured || isBlank(*configured)) return kKeychainService;
  // Claude Code hashes the variable's value as it is (no tilde expansion, no
  // resolving), normalised to NFC; with another text it would be another
  // item, so there is no falling back to the unsuffixed one.
  return std::string(kKeychainService) + "-" + sha256Hex(normalizeNfc(*configured)).substr(0, 8);
}

void Store::startBackgroundLoad() {
  try {
    // A thread of its own, detached: the keychain, the file and the network
    // may each take long, and nobody waits for the result.
    std::thread([this] { runLoader(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(cacheLock_);
    refreshing_ = false;
    idle_.notify_all();
  }
}

void Store::runLoader() {
  std::optional<std::string> token;
  try {
    token = loadValidAccessToken();
  } catch (...) {
    token.reset();
  }
  publish(token);
  // The last act of the loader; after it, the thread touches nothing of the
  // store, which a waiting owner may then destroy.
  std::lock_guard lock(cacheLock_);
  refreshing_ = false;
  idle_.notify_all();
}

std::optional<Store::Loaded> Store::readStoredCredentials() const {
  std::string service = keychainService();
  if (std::optional<std::string> data = keychain_.readGenericPassword(service)) {
    if (std::optional<json> document = parseObject(*data)) {
      if (auto credentials = ClaudeCredentials::credentialsIn(*document)) {
        return Loaded{std::move(*credentials), true,
                      std::move(service),      std::move(*document),
                      std::move(*data),        std::nullopt};
      }
    }
  }
  std::string path = credentialsFilePath();
  std::optional<TimePoint> modified = modificationTime(path);
  // A credentials document is a few hundred bytes; a file of megabytes is not
  // one, and is not read whole.
  constexpr std::uint64_t kMaxCredentialsBytes = std::uint64_t{1} << 20;
  FileContent file = readFile(path, kMaxCredentialsBytes);
  if (file.status != FileContent::Status::Okay) return std::nullopt;
  std::optional<json> document = parseObject(file.bytes);
  if (!document) return std::nullopt;
  auto credentials = ClaudeCredentials::credentialsIn(*document);
  if (!credentials) return std::nullopt;
  return Loaded{std::move(*credentials), false,   std::move(path), std::move(*document),
                std::move(file.bytes),   modified};
}

std::optional<std::string> Store::loadValidAccessToken() {
  if (pendingSave_) {
    retryPendingSave();
    // Still unsaved: the tokens in memory are the only valid ones.
    if (pendingSave_) return fallbackToken(pendingSave_->fresh, false);
  }
  std::optional<Loaded> loaded = readStoredCredentials();
  if (!loaded) return std::nullopt;
  const Credentials& stored = loaded->credentials;

  bool isRejected;
  {
    std::lock_guard lock(cacheLock_);
    isRejected = rejectedToken_ && *rejectedToken_ == stored.accessToken;
  }
  double now = nowMilliseconds(clock_);
  bool expiring = stored.expiresAt && *stored.expiresAt - now <= kRefreshMarginMs;
  if (!expiring && !isRejected) return stored.accessToken;
  // Nothing to refresh with: the token goes out as it is, expired or not.
  if (!stored.refreshToken) return stored.accessToken;
  if (refreshBackedOff(*loaded)) return fallbackToken(stored, isRejected);
  return refreshUnderLock(*loaded, isRejected);
}

std::optional<std::string> Store::refreshUnderLock(const Loaded& loaded, bool isRejected) {
  // The temporary file comes first: a refresh whose result could not be
  // written would leave the file with a spent refresh token.
  std::optional<PreparedFile> file;
  if (!loaded.fromKeychain) {
    file = PreparedFile::create(loaded.location);
    if (!file) return fallbackToken(loaded.credentials, isRejected);
  }
  std::optional<RefreshLock> lock =
      RefreshLock::acquire(RefreshLock::pathIn(configDirectory()), clock_, sleeper_);
  if (!lock) return fallbackToken(loaded.credentials, isRejected);

  // Another process may have refreshed (or logged out) while this one read
  // or waited: what is stored now decides.
  std::optional<Loaded> current = readStoredCredentials();
  if (!current) return std::nullopt;
  if (current->credentials.accessToken != loaded.credentials.accessToken) {
    return current->credentials.accessToken;
  }
  if (!current->credentials.refreshToken) return fallbackToken(current->credentials, isRejected);

  RefreshOutcome outcome = refresh(current->credentials);
  if (!outcome.fresh) {
    noteRefreshFailure(outcome.refused, *current);
    return fallbackToken(current->credentials, isRejected);
  }
  backOff_.reset();
  transientDelay_ = 0;
  // Saved before the lock is released (when this returns) and before the
  // loader publishes the token.
  return saveRefreshed(*outcome.fresh, *current->credentials.refreshToken, file ? &*file : nullptr);
}

std::optional<std::string> Store::fallbackToken(const Credentials& stored, bool isRejected) const {
  if (stored.expiresAt && nowMilliseconds(clock_) >= *stored.expiresAt) return std::nullopt;
  if (isRejected) return std::nullopt;
  // Not expired yet: usable for up to five more minutes.
  return stored.accessToken;
}

bool Store::refreshBackedOff(const Loaded& loaded) {
  if (!backOff_) return false;
  bool changed = backOff_->untilCredentialsChange &&
                 (loaded.text != backOff_->text || loaded.modified != backOff_->modified);
  if (changed || clock_.now() >= backOff_->until) {
    backOff_.reset();
    return false;
  }
  return true;
}

void Store::noteRefreshFailure(bool refused, const Loaded& stored) {
  auto backOff = std::make_unique<BackOff>();
  if (refused) {
    // The refresh token is spent or revoked: asking again cannot help until
    // Claude Code logs in or refreshes.
    backOff->until = clock_.now() +
                     std::chrono::duration_cast<TimePoint::duration>(Seconds(kRefusedRefreshWait));
    backOff->untilCredentialsChange = true;
    backOff->text = stored.text;
    backOff->modified = stored.modified;
  } else {
    transientDelay_ = transientDelay_ == 0 ? kFirstTransientWait
                                           : std::min(2 * transientDelay_, kMaxTransientWait);
    backOff->until =
        clock_.now() + std::chrono::duration_cast<TimePoint::duration>(Seconds(transientDelay_));
  }
  backOff_ = std::move(backOff);
}

Store::RefreshOutcome Store::refresh(const Credentials& stored) const {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoints_.refreshURL;
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", endpoints_.userAgent}};
  request.timeout = kRefreshTimeout;
  const std::string& refreshToken = *stored.refreshToken;
  try {
    json body = {{"grant_type", "refresh_token"},
                 {"refresh_token", refreshToken},
                 {"client_id", stored.clientId && isCanonicalUuid(*stored.clientId)
                                   ? *stored.clientId
                                   : std::string(kClientId)}};
    if (!stored.scopes.empty()) {
      std::string scope;
      for (const std::string& name : stored.scopes) {
        if (!scope.empty()) scope += ' ';
        scope += name;
      }
      body["scope"] = scope;
    }
    request.body = body.dump();
  } catch (const json::exception&) {
    return {};
  }
  std::optional<HttpResponse> response = transport_.synchronousData(request);
  if (!response) return {};
  if (response->status < 200 || response->status > 299) {
    return {std::nullopt, response->status >= 400 && response->status <= 499};
  }
  std::optional<Credentials> fresh =
      ClaudeCredentials::refreshedBy(stored, response->body, clock_.now());
  if (!fresh) return {};
  return {std::move(fresh), false};
}

std::optional<std::string> Store::saveRefreshed(const Credentials& fresh, const std::string& spent,
                                                PreparedFile* file) {
  // Claude Code may have logged out, logged in to another account or
  // refreshed during the request: then the stored login is no longer the one
  // refreshed here, and it stays as it is.
  std::optional<Loaded> current = readStoredCredentials();
  if (!current) return std::nullopt;
  if (current->credentials.refreshToken != spent) return fallbackToken(current->credentials, false);
  if (!writeDocument(*current, fresh, file)) {
    // The rotated refresh token exists nowhere else now: keep it.
    pendingSave_ = std::make_unique<PendingSave>(PendingSave{fresh, spent});
    log("Could not write the refreshed Claude credentials to " + current->location +
        " \u2014 keeping them in memory and trying again on the next load");
  }
  return fresh.accessToken;
}

void Store::retryPendingSave() {
  std::optional<RefreshLock> lock =
      RefreshLock::acquire(RefreshLock::pathIn(configDirectory()), clock_, sleeper_);
  if (!lock) return;
  std::optional<Loaded> current = readStoredCredentials();
  if (!current || current->credentials.refreshToken != pendingSave_->spentRefreshToken) {
    // The login changed meanwhile; what is stored now wins.
    pendingSave_.reset();
    return;
  }
  std::optional<PreparedFile> file;
  if (!current->fromKeychain) file = PreparedFile::create(current->location);
  if ((current->fromKeychain || file) &&
      writeDocument(*current, pendingSave_->fresh, file ? &*file : nullptr)) {
    pendingSave_.reset();
    return;
  }
  log("Could not write the refreshed Claude credentials to " + current->location +
      " \u2014 keeping them in memory and trying again on the next load");
}

bool Store::writeDocument(const Loaded& current, const Credentials& fresh, PreparedFile* file) {
  // The document is Claude Code's: only the three members the store owns
  // change; everything else is written back as it is stored now.
  std::optional<std::string> text = ClaudeCredentials::mergedDocument(current.document, fresh);
  if (!text) return false;  // nothing is written
  if (current.fromKeychain) {
    keychain_.saveGenericPassword(current.location, *text);
    return true;
  }
  return file != nullptr && file->commit(*text);
}

void Store::publish(const std::optional<std::string>& token) {
  std::lock_guard lock(cacheLock_);
  if (token && (!cachedToken_ || *cachedToken_ != *token)) ++generation_;
  cachedToken_ = token;
  cacheFilledAt_ = clock_.now();
}

namespace {

// The store of the process, set once by main; the loader thread it starts
// may outlive main, so it is never destroyed.
Store* installed = nullptr;

}  // namespace

void install(Store& store) { installed = &store; }

void finishBeforeExit() {
  if (installed != nullptr) installed->finishBeforeExit(kExitWait);
}

std::optional<std::string> currentAccessToken() {
  if (installed == nullptr) return std::nullopt;
  return installed->currentAccessToken();
}

}  // namespace kestrov::ClaudeAuthStore
