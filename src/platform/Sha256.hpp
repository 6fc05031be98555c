#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// The SHA-256 digest of `data` as 64 lower-case hex digits. Never throws; the
// platform's own implementation (CommonCrypto on Apple, OpenSSL elsewhere).
std::string sha256Hex(std::string_view data);

}  // namespace kestrov
