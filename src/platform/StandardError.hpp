#pragma once

#include <string_view>

namespace kestrov {

// Writes the bytes to standard error in a single write(2), so that a line
// never interleaves with another thread's. Best effort: failures are ignored.
void writeStandardError(std::string_view bytes);

}  // namespace kestrov
