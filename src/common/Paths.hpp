#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// Expands a leading "~" (alone or followed by "/") to `home`. Other paths,
// including "~user" forms, are returned unchanged.
std::string expandTilde(std::string_view path, std::string_view home);

}  // namespace kestrov
