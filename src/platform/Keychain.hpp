#pragma once

#include <optional>
#include <string>

namespace kestrov {

// The generic-password items of the user's keychain, as far as the program
// needs them. An interface so that tests can fake it; on a system without a
// keychain it never finds an item.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The data of the generic-password item with that service name; nullopt
  // when there is none or it cannot be read.
  virtual std::optional<std::string> readGenericPassword(const std::string& service) = 0;
  // Replaces the data of the items with that service name, or adds an item
  // when there is none. Failures are ignored.
  virtual void saveGenericPassword(const std::string& service, const std::string& data) = 0;
};

// The system's keychain (none on Linux). Lives for the whole process.
Keychain& systemKeychain();

}  // namespace kestrov
