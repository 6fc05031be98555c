#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrov {

// What the usage client needs of the credential store: the current token,
// a way to report a refused one, and the publication counter on which it
// keys its quota cache.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // The cached access token, at once; may start a background reload. Never
  // blocks on Keychain, file or network.
  virtual std::optional<std::string> currentAccessToken() = 0;
  // The usage endpoint refused this token: forget it if cached, and make the
  // next load refresh it instead of handing it out again.
  virtual void discardToken(const std::string& rejected) = 0;
  // How often a new token has been published; read under the store's lock.
  virtual std::int64_t generation() const = 0;
  // The usage endpoint's absolute URL.
  virtual std::string usageURL() const = 0;
  // The User-Agent with which requests to the vendor name the program.
  virtual std::string userAgent() const = 0;
};

}  // namespace kestrov
