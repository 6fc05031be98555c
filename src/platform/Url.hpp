#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrov {

// The parts of an absolute URL, as libcurl's URL parser splits them. The
// scheme is lower case; an IPv6 host keeps its brackets ("[::1]"); absent
// parts are nullopt; the path is "/" when the URL has none.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::optional<std::string> userInfo;

  // The port in use: the explicit one, else the scheme's default.
  std::string effectivePort() const;
};

// Splits an absolute http(s) or other URL; nullopt when it is not one.
std::optional<UrlParts> parseUrl(std::string_view url);

// True for the loopback host names the program trusts with plain http:
// 127.0.0.1, [::1] and localhost (case-insensitive).
bool isLoopbackHost(std::string_view host);

}  // namespace kestrov
