#pragma once

#include <string>
#include <string_view>

#include "common/Time.hpp"

namespace kestrov {

// The clock time of `t` in the short time style of the locale `localeId`
// (an ICU/BCP 47 identifier, e.g. "en", "de_DE"; unknown ones, ones that are
// not isPlainLocaleName() and ones ICU cannot make sense of fall back to the
// root locale's form), without a date, in the C library's local time zone
// (TZ when set). "en" gives e.g. "1:00\u202FAM", "de" "01:00". Empty when the
// formatter cannot be made.
std::string formatShortTime(TimePoint t, const std::string& localeId);

// True when `name` holds only ASCII letters, digits, '_' and '-' (the empty
// name included): a language with region or script parts, nothing that ICU
// reads as keywords ("@calendar=") or a file name reads as a path.
bool isPlainLocaleName(std::string_view name);

}  // namespace kestrov
