#pragma once

#include <string>

#include "platform/Environment.hpp"

namespace kestrov {

// The vendor's two endpoints: the OAuth token endpoint and the usage
// endpoint, and the User-Agent that requests to them carry.
struct Endpoints {
  std::string refreshURL;
  std::string usageURL;
  std::string userAgent = defaultUserAgent();

  // "kestrov-ai-usage-plugin/<version>".
  static std::string defaultUserAgent();
};

// The variables that override the origin (scheme, host and port) of each endpoint.
inline constexpr const char* kOAuthBaseUrlVariable = "KESTROV_AI_USAGE_OAUTH_BASE_URL";
inline constexpr const char* kApiBaseUrlVariable = "KESTROV_AI_USAGE_API_BASE_URL";
// The variable that replaces the User-Agent.
inline constexpr const char* kUserAgentVariable = "KESTROV_AI_USAGE_USER_AGENT";

// The built-in endpoints on the vendor's own hosts.
Endpoints defaultEndpoints();

// The endpoints with the overrides of the environment applied. An override is
// a bare origin ("https://host[:port]", a trailing slash allowed); an unset or
// blank variable keeps the built-in origin. Throws ProtocolError, with a
// one-line text naming the variable, for a value that is not such a URL or
// that is not https (plain http is allowed on 127.0.0.1, [::1] and localhost).
// A User-Agent override that is not blank replaces the built-in one; one with
// control characters is refused the same way.
Endpoints loadEndpoints(const Environment& environment);

}  // namespace kestrov
