#include "platform/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kestrov {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

}  // namespace

std::string UrlParts::effectivePort() const {
  if (port) return *port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

std::optional<UrlParts> parseUrl(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  // curl_url_set wants a C string; an embedded NUL would cut the URL short.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = lowered(*scheme);
  parts.host = *host;
  parts.port = part(handle.get(), CURLUPART_PORT);
  parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.query = part(handle.get(), CURLUPART_QUERY);
  parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  auto user = part(handle.get(), CURLUPART_USER);
  auto password = part(handle.get(), CURLUPART_PASSWORD);
  auto options = part(handle.get(), CURLUPART_OPTIONS);
  if (user || password || options) {
    parts.userInfo = user.value_or("") + (password ? ":" + *password : std::string());
  }
  return parts;
}

bool isLoopbackHost(std::string_view host) {
  std::string name = lowered(host);
  return name == "127.0.0.1" || name == "[::1]" || name == "localhost";
}

}  // namespace kestrov
