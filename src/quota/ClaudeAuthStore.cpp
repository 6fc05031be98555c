#include "quota/ClaudeAuthStore.hpp"

#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/JsonDocument.hpp"
#include "common/Paths.hpp"
#include "common/Whitespace.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/FileReader.hpp"

namespace kestrov::ClaudeAuthStore {

using nlohmann::json;

namespace {

// How long a published result is handed out before the next load.
constexpr Seconds kLifetimeWithToken{300};
constexpr Seconds kLifetimeWithoutToken{30};
// A token with at most this much time left is refreshed before use.
constexpr double kRefreshMarginMs = 300000.0;
constexpr Seconds kRefreshTimeout{10.0};

double nowMilliseconds(const Clock& clock) { return toUnixSeconds(clock.now()) * 1000.0; }

std::optional<json> parseObject(std::string_view bytes) {
  std::optional<json> document = parseJsonDocument(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  return document;
}

// Claude Code writes whole milliseconds; so does the store, rather than a
// float such as 1.7e12 that other readers might not take for an integer.
json expiryValue(double expiresAt) {
  constexpr double kInt64Limit = 9.2e18;
  if (std::trunc(expiresAt) == expiresAt && std::fabs(expiresAt) < kInt64Limit) {
    return static_cast<std::int64_t>(expiresAt);
  }
  return expiresAt;
}

}  // namespace

struct Store::Credentials {
  std::string accessToken;  // never empty
  std::optional<std::string> refreshToken;
  std::optional<double> expiresAt;  // milliseconds since the epoch
};

// Credentials together with where they came from and the whole document they
// were read from, whose other members a save carries over.
struct Store::Loaded {
  Credentials credentials;
  bool fromKeychain = false;
  std::string filePath;
  json document;
};

namespace {

// The credentials in a document: "claudeAiOauth" with a non-empty string
// "accessToken"; a "refreshToken" that is not a string and an "expiresAt"
// that is not a number count as absent.
template <typename Credentials>
std::optional<Credentials> credentialsIn(const json& document) {
  auto oauth = document.find("claudeAiOauth");
  if (oauth == document.end() || !oauth->is_object()) return std::nullopt;
  auto access = oauth->find("accessToken");
  if (access == oauth->end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  Credentials credentials;
  credentials.accessToken = access->get<std::string>();
  if (auto refresh = oauth->find("refreshToken"); refresh != oauth->end() && refresh->is_string()) {
    credentials.refreshToken = refresh->get<std::string>();
  }
  if (auto expires = oauth->find("expiresAt"); expires != oauth->end() && expires->is_number()) {
    credentials.expiresAt = expires->get<double>();
  }
  return credentials;
}

}  // namespace

Store::Store(const Environment& environment, const Clock& clock, HttpTransport& transport,
             Keychain& keychain, const Endpoints& endpoints)
    : environment_(environment),
      clock_(clock),
      transport_(transport),
      keychain_(keychain),
      endpoints_(endpoints) {}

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

void Store::waitForIdle() {
  std::unique_lock lock(cacheLock_);
  idle_.wait(lock, [this] { return !refreshing_; });
}

std::string Store::credentialsFilePath() const {
  std::optional<std::string> configured = environment_.variable("CLAUDE_CONFIG_DIR");
  // One directory, taken as it is; only an all-blank value means "not set".
  std::string directory = configured && !isBlank(*configured) ? *configured : "~/.claude";
  return expandTilde(directory, environment_.homeDirectory()) + "/.credentials.json";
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
  bool published = false;
  try {
    token = loadValidAccessToken(published);
  } catch (...) {
    token.reset();
  }
  // A refreshed token was published before the save. Publishing it again
  // would undo a discardToken that came in meanwhile: the refused token would
  // be cached again, as a new generation at that.
  if (!published) publish(token);
  // The last act of the loader; after it, the thread touches nothing of the
  // store, which a waiting owner may then destroy.
  std::lock_guard lock(cacheLock_);
  refreshing_ = false;
  idle_.notify_all();
}

std::optional<Store::Loaded> Store::readStoredCredentials() const {
  if (std::optional<std::string> data = keychain_.readGenericPassword(kKeychainService)) {
    if (std::optional<json> document = parseObject(*data)) {
      if (auto credentials = credentialsIn<Credentials>(*document)) {
        return Loaded{std::move(*credentials), true, {}, std::move(*document)};
      }
    }
  }
  std::string path = credentialsFilePath();
  FileContent file = readFile(path);
  if (file.status != FileContent::Status::Okay) return std::nullopt;
  std::optional<json> document = parseObject(file.bytes);
  if (!document) return std::nullopt;
  auto credentials = credentialsIn<Credentials>(*document);
  if (!credentials) return std::nullopt;
  return Loaded{std::move(*credentials), false, std::move(path), std::move(*document)};
}

std::optional<std::string> Store::loadValidAccessToken(bool& published) {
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

  if (std::optional<Credentials> fresh = refresh(*stored.refreshToken)) {
    publish(fresh->accessToken);
    published = true;
    save(*fresh, *loaded);
    return fresh->accessToken;
  }
  if (stored.expiresAt && nowMilliseconds(clock_) >= *stored.expiresAt) return std::nullopt;
  if (isRejected) return std::nullopt;
  // Not expired yet: usable for up to five more minutes.
  return stored.accessToken;
}

std::optional<Store::Credentials> Store::refresh(const std::string& refreshToken) const {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoints_.refreshURL;
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = kRefreshTimeout;
  try {
    request.body = json{
        {"grant_type", "refresh_token"},
        {"refresh_token", refreshToken},
        {"client_id",
         kClientId}}.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::optional<HttpResponse> response = transport_.synchronousData(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  std::optional<json> answer = parseObject(response->body);
  if (!answer) return std::nullopt;
  auto access = answer->find("access_token");
  if (access == answer->end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  Credentials fresh;
  fresh.accessToken = access->get<std::string>();
  fresh.refreshToken = refreshToken;
  if (auto rotated = answer->find("refresh_token");
      rotated != answer->end() && rotated->is_string()) {
    fresh.refreshToken = rotated->get<std::string>();
  }
  if (auto expiresIn = answer->find("expires_in");
      expiresIn != answer->end() && expiresIn->is_number()) {
    fresh.expiresAt = expiresIn->get<double>() * 1000.0 + toUnixSeconds(clock_.now()) * 1000.0;
  }
  return fresh;
}

void Store::save(const Credentials& credentials, const Loaded& loaded) const {
  // The document is Claude Code's: start from what is stored now (or, failing
  // that, what was read) and change only the three members the store owns.
  std::optional<std::string> current;
  if (loaded.fromKeychain) {
    current = keychain_.readGenericPassword(kKeychainService);
  } else if (FileContent file = readFile(loaded.filePath);
             file.status == FileContent::Status::Okay) {
    current = std::move(file.bytes);
  }
  json document = loaded.document;
  if (current) {
    if (std::optional<json> stored = parseObject(*current)) document = std::move(*stored);
  }
  json& oauth = document["claudeAiOauth"];
  if (!oauth.is_object()) oauth = json::object();
  oauth["accessToken"] = credentials.accessToken;
  if (credentials.refreshToken) {
    oauth["refreshToken"] = *credentials.refreshToken;
  } else {
    oauth.erase("refreshToken");
  }
  if (credentials.expiresAt && std::isfinite(*credentials.expiresAt)) {
    oauth["expiresAt"] = expiryValue(*credentials.expiresAt);
  } else {
    oauth.erase("expiresAt");
  }

  std::string text;
  try {
    text = document.dump();
  } catch (const json::exception&) {
    return;  // not serialisable: nothing is written
  }
  if (loaded.fromKeychain) {
    keychain_.saveGenericPassword(kKeychainService, text);
  } else {
    writeFileAtomically(loaded.filePath, text);  // a failed write leaves the old file
  }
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

std::optional<std::string> currentAccessToken() {
  if (installed == nullptr) return std::nullopt;
  return installed->currentAccessToken();
}

}  // namespace kestrov::ClaudeAuthStore
