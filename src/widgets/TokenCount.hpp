#pragma once

#include <cstdint>
#include <string>

namespace kestrov {

// Compact text of a token count: below 1,000 the plain integer (negative
// values included); from 1,000, 1,000,000 and 1,000,000,000 the quotient with
// one decimal and "K", "M" or "B" ("1.2K", "1000.0K" for 999,950). The unit
// is chosen on the integer, before rounding. The decimal separator is always
// a full stop, whatever the C locale.
std::string formatTokenCount(std::int64_t n);

}  // namespace kestrov
