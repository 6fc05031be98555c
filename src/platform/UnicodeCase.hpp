#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// Full Unicode lower-casing of UTF-8 text, independent of the user's locale
// (so "İ" becomes "i̇" and "ΣΑ" becomes "σα" everywhere). Invalid UTF-8
// sequences come back as U+FFFD. Never throws.
std::string lowercaseUnicode(std::string_view utf8);

}  // namespace kestrov
