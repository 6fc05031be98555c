#pragma once

#include "platform/Keychain.hpp"

namespace kestrov {

// The macOS keychain through the Security framework's item functions.
class SecurityKeychain final : public Keychain {
 public:
  // Queries exactly: class generic password, the service, match limit one,
  // return data. nullopt on any status but success or a non-data result.
  std::optional<std::string> readGenericPassword(const std::string& service) override;
  // Updates the data of the matching items; adds an item with just the
  // service and the data when none was found. Other failures are ignored.
  void saveGenericPassword(const std::string& service, const std::string& data) override;
};

}  // namespace kestrov
