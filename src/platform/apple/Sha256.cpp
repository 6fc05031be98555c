#include "platform/Sha256.hpp"

#include <CommonCrypto/CommonDigest.h>

namespace kestrov {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256(data.data(), static_cast<CC_LONG>(data.size()), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * CC_SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0f]);
  }
  return text;
}

}  // namespace kestrov
