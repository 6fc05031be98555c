#include "platform/Keychain.hpp"

namespace kestrov {
namespace {

// Systems other than macOS have no keychain that the program reads: the
// credentials file is the only source there.
class NoKeychain final : public Keychain {
 public:
  std::optional<std::string> readGenericPassword(const std::string&) override {
    return std::nullopt;
  }
  void saveGenericPassword(const std::string&, const std::string&) override {}
};

}  // namespace

Keychain& systemKeychain() {
  // Never destroyed: the credential loader may run while the process ends.
  static auto* keychain = new NoKeychain();
  return *keychain;
}

}  // namespace kestrov
