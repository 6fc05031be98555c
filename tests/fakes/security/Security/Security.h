// A stand-in for the Security framework's header, declaring just what the
// keychain backend uses, so that the backend compiles and runs in the tests
// on systems without the framework. FakeSecurity.cpp defines the functions.
#pragma once

#include <cstdint>

// The untyped reference that every other reference converts to; FakeSecurity.cpp looks each one up
// by address.
typedef const void* CFTypeRef;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned char UInt8;
typedef unsigned char Boolean;
typedef std::int32_t OSStatus;
typedef std::uint32_t CFStringEncoding;

// Pointers to structs that are never defined: each reference gets its own type, and
// FakeSecurity.cpp only casts them to and from object addresses.
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFDictionary* CFDictionaryRef;
// The only non-const reference, so CFDictionarySetValue accepts only a mutable dictionary.
typedef struct __CFDictionary* CFMutableDictionaryRef;

// Carries just a version field; CFDictionaryCreateMutable ignores the callbacks it receives.
struct CFDictionaryKeyCallBacks {
  int version;
};
struct CFDictionaryValueCallBacks {
  int version;
};

// CFStringCreateWithBytes accepts and ignores the encoding, keeping the bytes as given.
enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };
// Item functions return errSecItemNotFound when no item has the queried service, unless a status
// is forced through State.
enum : OSStatus { errSecSuccess = 0, errSecItemNotFound = -25300 };

// FakeSecurity.cpp defines the allocator as a null pointer and the callback structs with version
// 0.
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFBooleanRef kCFBooleanTrue;

// Each of these is a permanent string whose text is the constant's own name.
extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecValueData;

CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
CFTypeID CFDataGetTypeID();
CFTypeID CFGetTypeID(CFTypeRef object);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value);
// An unknown or constant reference only increments badReleases.
void CFRelease(CFTypeRef object);

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
