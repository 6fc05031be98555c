#include "platform/CurlHttpTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Url.hpp"

namespace kestrov {
namespace {

// Redirects followed for one request before it counts as failed.
constexpr int kMaxRedirects = 10;
// A larger body is not an answer this program could use; the exchange fails.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Request timeouts are clamped to this, so that no deadline overflows.
constexpr double kMaxTimeoutSeconds = 24.0 * 3600.0;
constexpr const char* kUserAgent = "kestrov-ai-usage-plugin";

// One easy handle, cleaned up with its owner. Move-only.
class CurlHandle {
 public:
  CurlHandle() : handle_(curl_easy_init()) {}
  ~CurlHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  CurlHandle(CurlHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  CurlHandle& operator=(CurlHandle&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) curl_easy_cleanup(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_;
};

// A header list for CURLOPT_HTTPHEADER, freed with its owner.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool append(const std::string& line) {
    curl_slist* extended = curl_slist_append(list_, line.c_str());
    if (extended == nullptr) return false;
    list_ = extended;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

double clampedTimeoutSeconds(Seconds timeout) {
  double seconds = timeout.count();
  if (std::isnan(seconds) || seconds < 0.001) return 0.001;
  return std::min(seconds, kMaxTimeoutSeconds);
}

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool sameName(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

// CR, LF or NUL in a header would let a value smuggle in further header lines.
bool isSafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

struct Received {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t receiveBody(char* data, size_t size, size_t count, void* userdata) {
  auto* received = static_cast<Received*>(userdata);
  size_t bytes = size * count;
  if (received->body.size() + bytes > kMaxBodyBytes) return 0;  // fails the transfer
  received->body.append(data, bytes);
  return bytes;
}

size_t receiveHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* received = static_cast<Received*>(userdata);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Each status line starts a new response (an interim 100, a proxy's CONNECT
  // answer); only the headers of the last one are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    received->headers.clear();
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;
  received->headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                 std::string(trimmed(line.substr(colon + 1))));
  return bytes;
}

struct Hop {
  HttpResponse response;
  std::optional<std::string> location;  // absolute, resolved by libcurl
};

// One request and its answer, no redirects followed.
std::optional<Hop> performHop(const HttpRequest& request, const UrlParts& url, double seconds) {
  CurlHandle handle;
  if (!handle) return std::nullopt;
  CURL* curl = handle.get();
  Received received;
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!isSafeHeaderText(name) || !isSafeHeaderText(value) || name.empty()) return std::nullopt;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
  }
  // A POST body is sent at once, without waiting for "100 Continue".
  if (!headers.append("Expect:")) return std::nullopt;

  long timeoutMs = std::max(1L, static_cast<long>(seconds * 1000.0));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
  // An empty proxy disables the proxy that the environment may name: a
  // loopback address is this machine's, never a proxy's.
  if (isLoopbackHost(url.host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // A transfer that failed (timeout, reset, oversized body) gives no answer,
  // even when a status line had arrived: its body would be cut short.
  if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
    return std::nullopt;
  }
  Hop hop;
  hop.response.status = status;
  hop.response.headers = std::move(received.headers);
  hop.response.body = std::move(received.body);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    hop.location = std::string(location);
  }
  return hop;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && lowered(a.host) == lowered(b.host) &&
         a.effectivePort() == b.effectivePort();
}

void removeHeaders(HttpRequest& request, std::string_view name) {
  std::erase_if(request.headers, [&](const auto& field) { return sameName(field.first, name); });
}

// The whole exchange, redirects included, within the request's timeout.
// Redirects are followed here, one hop at a time, rather than by libcurl's
// CURLOPT_FOLLOWLOCATION, which cannot keep these rules: it fails on a
// redirect to a refused scheme instead of handing the 3xx back, cannot allow
// plain http to loopback targets only, sends a custom Authorization again
// once a redirect leads back to the first host, and keeps a custom
// Content-Type on the GET that follows a 303.
std::optional<HttpResponse> exchange(HttpRequest request) {
  initializeHttp();
  const std::optional<UrlParts> origin = parseUrl(request.url);
  if (!origin || (origin->scheme != "https" && origin->scheme != "http")) return std::nullopt;
  // Plain http is followed only between loopback hosts, and only when the
  // request itself went to one (a local test server or proxy).
  const bool loopbackHttpAllowed = origin->scheme == "http" && isLoopbackHost(origin->host);
  const auto start = std::chrono::steady_clock::now();
  const double budget = clampedTimeoutSeconds(request.timeout);
  UrlParts current = *origin;
  bool authorizationKept = true;

  for (int redirects = 0;; ++redirects) {
    double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= budget) return std::nullopt;
    std::optional<Hop> hop = performHop(request, current, budget - elapsed);
    if (!hop) return std::nullopt;
    if (!isRedirect(hop->response.status) || !hop->location) return std::move(hop->response);
    if (redirects == kMaxRedirects) return std::nullopt;

    std::optional<UrlParts> target = parseUrl(*hop->location);
    bool allowed =
        target && (target->scheme == "https" || (target->scheme == "http" && loopbackHttpAllowed &&
                                                 isLoopbackHost(target->host)));
    // A redirect that may not be followed is handed over as it came; the
    // caller treats a 3xx like any other unexpected status.
    if (!allowed) return std::move(hop->response);

    long status = hop->response.status;
    bool toGet = (status == 303 && request.method != "GET" && request.method != "HEAD") ||
                 ((status == 301 || status == 302) && request.method == "POST");
    // A body would go along unchanged (307, 308), and it may hold a secret
    // of its own (a refresh token): it never goes to another origin. The
    // redirect is handed over instead.
    if (!toGet && !request.body.empty() && !sameOrigin(*target, *origin)) {
      return std::move(hop->response);
    }
    // Credentials stay with the origin they were meant for, also when a
    // later redirect leads back there.
    if (authorizationKept && !sameOrigin(*target, *origin)) {
      removeHeaders(request, "Authorization");
      authorizationKept = false;
    }
    if (toGet) {
      request.method = "GET";
      request.body.clear();
      removeHeaders(request, "Content-Type");
      removeHeaders(request, "Content-Length");
    }
    request.url = *hop->location;
    current = *target;
  }
}

struct ResultBox {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<HttpResponse> value;
};

}  // namespace

void initializeHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<HttpResponse> awaitExchange(std::function<std::optional<HttpResponse>()> exchange,
                                          Seconds wait) {
  // The box is shared: an abandoned exchange still writes into it after the
  // caller has gone, and the last owner frees it.
  auto box = std::make_shared<ResultBox>();
  try {
    std::thread([box, exchange = std::move(exchange)] {
      std::optional<HttpResponse> result;
      try {
        result = exchange();
      } catch (...) {
        result.reset();
      }
      std::lock_guard lock(box->mutex);
      box->value = std::move(result);
      box->done = true;
      box->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  double seconds =
      std::clamp(std::isnan(wait.count()) ? 0.0 : wait.count(), 0.0, 2.0 * kMaxTimeoutSeconds);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  std::unique_lock lock(box->mutex);
  box->finished.wait_until(lock, deadline, [&] { return box->done; });
  if (!box->done) return std::nullopt;
  return std::move(box->value);
}

std::optional<HttpResponse> CurlHttpTransport::synchronousData(const HttpRequest& request) {
  Seconds wait = Seconds(clampedTimeoutSeconds(request.timeout)) + grace_;
  return awaitExchange([request] { return exchange(request); }, wait);
}

HttpTransport& systemHttpTransport() {
  // Never destroyed: abandoned exchanges may still run while the process ends.
  static auto* transport = new CurlHttpTransport();
  return *transport;
}

namespace HTTPClient {
std::optional<HttpResponse> synchronousData(const HttpRequest& request) {
  return systemHttpTransport().synchronousData(request);
}
}  // namespace HTTPClient

}  // namespace kestrov
