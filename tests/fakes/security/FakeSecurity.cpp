/*
 * Implements the CoreFoundation and Security functions declared by the local Security.h on top of
 * a registry of heap objects keyed by address, so that the keychain backend's calls can run and be
 * inspected in tests. Each created string, data, boolean or dictionary is an Object whose address
 * is handed out as its reference; find maps a reference back, and CFRelease erases it.
 * Dictionaries store only text descriptions of their keys and values. The item functions read
 * those descriptions back, record each call in the shared State and look up or change items by
 * service name. Tests set State fields before the backend runs and call reset() between tests.
 */
#include "fakes/security/FakeSecurity.hpp"

#include <Security/Security.h>

#include <memory>

namespace kestrov::test::fakesecurity {
namespace {

// Type ids start at 1, so the 0 that CFGetTypeID returns for an unknown reference never matches a
// kind.
enum class Kind : CFTypeID { String = 1, Data, Boolean, Dictionary };

// One object. bytes holds a string's text or data's content, and entries a dictionary's described
// contents. permanent marks constants, which CFRelease refuses.
struct Object {
  Kind kind;
  std::string bytes;  // text of a string, content of data
  std::map<std::string, std::string> entries;
  bool permanent = false;
};

// Every object by its address; constants are never released.
std::map<const void*, std::unique_ptr<Object>>& registry() {
  // Built on first use and never destroyed, so the namespace-scope constants created during static
  // initialisation find it whatever the order.
  static auto* objects = new std::map<const void*, std::unique_ptr<Object>>();
  return *objects;
}

// The unique_ptr keeps the object at a fixed address, which becomes its reference. Only
// non-permanent objects count towards liveObjects, so once a test releases everything it created,
// the count is back where it started.
const void* create(Kind kind, std::string bytes, bool permanent = false) {
  auto object = std::make_unique<Object>(Object{kind, std::move(bytes), {}, permanent});
  const void* address = object.get();
  registry()[address] = std::move(object);
  if (!permanent) ++state().liveObjects;
  return address;
}

Object* find(const void* address) {
  auto it = registry().find(address);
  return it == registry().end() ? nullptr : it->second.get();
}

// Turns a key or value into the text kept in dictionaries: a constant gives its own name, a string
// its text, data its bytes, the boolean "true", and an address not in the registry "<unknown>".
std::string describe(const void* value) {
  Object* object = find(value);
  if (object == nullptr) return "<unknown>";
  if (object->kind == Kind::Boolean) return "true";
  return object->bytes;
}

std::map<std::string, std::string> entriesOf(const void* dictionary) {
  Object* object = find(dictionary);
  return object != nullptr ? object->entries : std::map<std::string, std::string>{};
}

// A constant is a permanent string whose text is its own name, so a dictionary records the key
// kSecAttrService as "kSecAttrService".
CFStringRef constant(const char* name) {
  return static_cast<CFStringRef>(create(Kind::String, name, true));
}

}  // namespace

State& state() {
  static auto* current = new State();
  return *current;
}

// Puts calls, items, statuses and counters back to their defaults; objects already in the registry
// stay there.
void reset() { state() = State(); }

}  // namespace kestrov::test::fakesecurity

using namespace kestrov::test::fakesecurity;

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};
// The only Boolean object; describe turns it into "true".
const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>(create(Kind::Boolean, "", true));

const CFStringRef kSecClass = constant("kSecClass");
const CFStringRef kSecClassGenericPassword = constant("kSecClassGenericPassword");
const CFStringRef kSecAttrService = constant("kSecAttrService");
const CFStringRef kSecMatchLimit = constant("kSecMatchLimit");
const CFStringRef kSecMatchLimitOne = constant("kSecMatchLimitOne");
const CFStringRef kSecReturnData = constant("kSecReturnData");
const CFStringRef kSecValueData = constant("kSecValueData");

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding, Boolean) {
  return static_cast<CFStringRef>(
      create(Kind::String, std::string(reinterpret_cast<const char*>(bytes), length)));
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  return static_cast<CFDataRef>(
      create(Kind::Data, std::string(reinterpret_cast<const char*>(bytes), length)));
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  return reinterpret_cast<const UInt8*>(find(data)->bytes.data());
}

CFIndex CFDataGetLength(CFDataRef data) { return static_cast<CFIndex>(find(data)->bytes.size()); }

CFTypeID CFDataGetTypeID() { return static_cast<CFTypeID>(Kind::Data); }

CFTypeID CFGetTypeID(CFTypeRef object) {
  Object* found = find(object);
  return found != nullptr ? static_cast<CFTypeID>(found->kind) : 0;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  // The dictionary keeps descriptions of its entries, so that releasing a
  // key or value early is harmless, as with the real retaining callbacks.
  return static_cast<CFMutableDictionaryRef>(const_cast<void*>(create(Kind::Dictionary, "")));
}

// Setting a key again replaces its description; an unknown dictionary is ignored.
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  if (Object* object = find(dictionary)) object->entries[describe(key)] = describe(value);
}

// Releasing an unknown address or a constant changes nothing but counts a bad release, so
// releasing the same object twice also shows up in badReleases.
void CFRelease(CFTypeRef object) {
  auto it = registry().find(object);
  if (it == registry().end() || it->second->permanent) {
    ++state().badReleases;
    return;
  }
  registry().erase(it);
  --state().liveObjects;
}

// The query is recorded before copyStatus is checked, so even a forced failure is logged. On
// success, *result is a new object that the caller must release; it counts in liveObjects.
// copyReturnsString makes that object a string instead of data.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  auto entries = entriesOf(query);
  state().calls.push_back(Call{"SecItemCopyMatching", entries, {}});
  if (state().copyStatus) return *state().copyStatus;
  auto item = state().items.find(entries["kSecAttrService"]);
  if (item == state().items.end()) return errSecItemNotFound;
  *result = create(state().copyReturnsString ? Kind::String : Kind::Data, item->second);
  return errSecSuccess;
}

// Recorded before updateStatus is checked. The item must already exist; its data becomes the
// description of kSecValueData in the changes.
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
  auto entries = entriesOf(query);
  auto changes = entriesOf(attributesToUpdate);
  state().calls.push_back(Call{"SecItemUpdate", entries, changes});
  if (state().updateStatus) return *state().updateStatus;
  auto item = state().items.find(entries["kSecAttrService"]);
  if (item == state().items.end()) return errSecItemNotFound;
  item->second = changes["kSecValueData"];
  return errSecSuccess;
}

// Always succeeds: it adds or overwrites the item for the described service and never writes the
// result pointer.
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef*) {
  auto entries = entriesOf(attributes);
  state().calls.push_back(Call{"SecItemAdd", entries, {}});
  state().items[entries["kSecAttrService"]] = entries["kSecValueData"];
  return errSecSuccess;
}
