#pragma once

#include <string>
#include <string_view>

namespace kestrov {

// White space "of the space kind": the tab and the Unicode space separators
// (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000), never
// line breaks. `text` is UTF-8; invalid sequences are never trimmed.
std::string_view trimSpaces(std::string_view text);

// True when the text holds nothing but such white space (or nothing at all).
inline bool isBlank(std::string_view text) { return trimSpaces(text).empty(); }

}  // namespace kestrov
