#include "platform/apple/SecurityKeychain.hpp"

namespace kestrov {

Keychain& systemKeychain() {
  // Never destroyed: the credential loader may run while the process ends.
  static auto* keychain = new SecurityKeychain();
  return *keychain;
}

}  // namespace kestrov
