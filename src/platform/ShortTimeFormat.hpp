#pragma once

#include <string>

#include "common/Time.hpp"

namespace kestrov {

// The clock time of `t` in the short time style of the locale `localeId`
// (an ICU/BCP 47 identifier, e.g. "en", "de_DE"; unknown ones fall back to
// the root locale's form), without a date, in the C library's local time zone
// (TZ when set). "en" gives e.g. "1:00\u202FAM", "de" "01:00". Empty when the
// formatter cannot be made.
std::string formatShortTime(TimePoint t, const std::string& localeId);

}  // namespace kestrov
