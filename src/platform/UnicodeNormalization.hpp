#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// UTF-8 text in Unicode Normalization Form C (composed: "e" + U+0301 becomes
// "é"). Text that is not valid UTF-8 comes back unchanged. Never throws.
std::string normalizeNfc(std::string_view utf8);

}  // namespace kestrov
