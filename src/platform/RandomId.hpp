#pragma once

#include <string>

namespace kestrov {

// A random (version 4) UUID in canonical form with its hyphens removed and
// its letters in lower case: 32 characters from 0-9 and a-f.
std::string randomUuidHex();

}  // namespace kestrov
