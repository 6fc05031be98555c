#pragma once

#include <string>

namespace kestrov {

// The whole content of the file at `path`. Throws std::system_error with the
// path in its text when the file cannot be opened or read.
std::string readWholeFile(const std::string& path);

}  // namespace kestrov
