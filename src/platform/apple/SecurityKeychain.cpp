#include "platform/apple/SecurityKeychain.hpp"

#include <Security/Security.h>

#include <limits>
#include <memory>
#include <type_traits>

namespace kestrov {
namespace {

// Owns one Core Foundation object that this code created or copied.
struct CfReleaser {
  void operator()(const void* object) const {
    if (object != nullptr) CFRelease(object);
  }
};
template <typename Ref>
using CfOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CfReleaser>;

CfOwned<CFStringRef> makeString(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) return nullptr;
  return CfOwned<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

CfOwned<CFDataRef> makeData(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) return nullptr;
  return CfOwned<CFDataRef>(CFDataCreate(kCFAllocatorDefault,
                                         reinterpret_cast<const UInt8*>(bytes.data()),
                                         static_cast<CFIndex>(bytes.size())));
}

CfOwned<CFMutableDictionaryRef> makeDictionary() {
  return CfOwned<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// class generic password + service: the attributes that name the item.
CfOwned<CFMutableDictionaryRef> itemQuery(CFStringRef service) {
  CfOwned<CFMutableDictionaryRef> query = makeDictionary();
  if (!query) return nullptr;
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service);
  return query;
}

}  // namespace

std::optional<std::string> SecurityKeychain::readGenericPassword(const std::string& service) {
  CfOwned<CFStringRef> serviceName = makeString(service);
  if (!serviceName) return std::nullopt;
  CfOwned<CFMutableDictionaryRef> query = itemQuery(serviceName.get());
  if (!query) return std::nullopt;
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);

  CFTypeRef result = nullptr;
  OSStatus status = SecItemCopyMatching(query.get(), &result);
  CfOwned<CFTypeRef> owned(result);
  if (status != errSecSuccess || result == nullptr || CFGetTypeID(result) != CFDataGetTypeID()) {
    return std::nullopt;
  }
  auto data = static_cast<CFDataRef>(result);
  CFIndex length = CFDataGetLength(data);
  const UInt8* bytes = CFDataGetBytePtr(data);
  if (length < 0 || (length > 0 && bytes == nullptr)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

void SecurityKeychain::saveGenericPassword(const std::string& service, const std::string& data) {
  CfOwned<CFStringRef> serviceName = makeString(service);
  CfOwned<CFDataRef> value = makeData(data);
  if (!serviceName || !value) return;
  CfOwned<CFMutableDictionaryRef> query = itemQuery(serviceName.get());
  CfOwned<CFMutableDictionaryRef> changes = makeDictionary();
  if (!query || !changes) return;
  CFDictionarySetValue(changes.get(), kSecValueData, value.get());
  if (SecItemUpdate(query.get(), changes.get()) != errSecItemNotFound) return;

  // No such item yet: add one with just the service and the data, so that
  // nothing else (account, label, access control) differs from what the
  // owning program would expect.
  CfOwned<CFMutableDictionaryRef> item = itemQuery(serviceName.get());
  if (!item) return;
  CFDictionarySetValue(item.get(), kSecValueData, value.get());
  SecItemAdd(item.get(), nullptr);
}

}  // namespace kestrov
