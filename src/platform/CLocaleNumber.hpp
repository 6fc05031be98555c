#pragma once

#include <optional>
#include <string_view>

namespace kestrov {

// The C library's text-to-double conversion in the C locale, whatever the
// process locale: decimal with fraction and exponent, hexadecimal forms, and
// the words inf, infinity and nan, with an optional sign. The whole text must
// be the number (no leading or trailing characters); otherwise nullopt. Values
// beyond the double range give +-infinity or a zero/denormal, as strtod does.
std::optional<double> parseCLocaleDouble(std::string_view text);

}  // namespace kestrov
