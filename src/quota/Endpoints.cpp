#include "quota/Endpoints.hpp"

#include "common/Whitespace.hpp"
#include "link/ProtocolError.hpp"
#include "platform/Url.hpp"

namespace kestrov {
namespace {

constexpr const char* kOAuthOrigin = "https://platform.claude.com";
constexpr const char* kApiOrigin = "https://api.anthropic.com";
constexpr const char* kRefreshPath = "/v1/oauth/token";
constexpr const char* kUsagePath = "/api/oauth/usage";

// The origin that `variable` names, or `builtIn` when it is unset or blank.
std::string origin(const Environment& environment, const char* variable, const char* builtIn) {
  std::optional<std::string> value = environment.variable(variable);
  if (!value || isBlank(*value)) return builtIn;
  const std::string name(variable);
  std::optional<UrlParts> url = parseUrl(*value);
  if (url && url->userInfo) {
    // User info may hold a password, so the value itself is not repeated.
    throw ProtocolError(name + " must not contain user info");
  }
  bool secure = url && url->scheme == "https";
  bool loopbackHttp = url && url->scheme == "http" && isLoopbackHost(url->host);
  if (!secure && !loopbackHttp) {
    throw ProtocolError(
        name + " must be an https URL (or http on 127.0.0.1, [::1] or localhost): " + *value);
  }
  if (url->path != "/" || url->query || url->fragment) {
    throw ProtocolError(name + " must be a bare origin (scheme, host and optional port) " +
                        "without path or query: " + *value);
  }
  std::string result = url->scheme + "://" + url->host;
  if (url->port) result += ":" + *url->port;
  return result;
}

// The User-Agent override, or the built-in one when it is unset or blank.
std::string userAgent(const Environment& environment) {
  std::optional<std::string> value = environment.variable(kUserAgentVariable);
  if (!value || isBlank(*value)) return Endpoints::defaultUserAgent();
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw ProtocolError(std::string(kUserAgentVariable) +
                          " must not contain control characters: " + *value);
    }
  }
  return *value;
}

}  // namespace

std::string Endpoints::defaultUserAgent() {
  return std::string("kestrov-ai-usage-plugin/") + KESTROV_VERSION;
}

Endpoints defaultEndpoints() {
  return Endpoints{std::string(kOAuthOrigin) + kRefreshPath, std::string(kApiOrigin) + kUsagePath,
                   Endpoints::defaultUserAgent()};
}

Endpoints loadEndpoints(const Environment& environment) {
  Endpoints endpoints;
  endpoints.refreshURL = origin(environment, kOAuthBaseUrlVariable, kOAuthOrigin) + kRefreshPath;
  endpoints.usageURL = origin(environment, kApiBaseUrlVariable, kApiOrigin) + kUsagePath;
  endpoints.userAgent = userAgent(environment);
  return endpoints;
}

}  // namespace kestrov
