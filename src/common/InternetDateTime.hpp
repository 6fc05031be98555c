#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrov {

// An instant read from an internet date-time: whole seconds since the epoch
// (rounded toward minus infinity) and the nanoseconds after them.
struct InternetDateTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;  // 0 ... 999,999,999

  // Whole seconds since the epoch, truncated toward zero.
  std::int64_t truncatedSeconds() const {
    return seconds < 0 && nanoseconds > 0 ? seconds + 1 : seconds;
  }
};

enum class FractionalSeconds { Required, Optional };

// Parses "YYYY-MM-DDTHH:MM:SS", a fraction of any length (digits past the
// ninth are ignored), and "Z" or a "+hh:mm"/"-hh:mm" offset, with nothing
// before or after. Impossible dates and times, other forms, and a missing
// fraction when it is required give nullopt. No time-zone database is
// consulted, so it is cheap enough for every line of a log.
std::optional<InternetDateTime> parseInternetDateTime(std::string_view text,
                                                      FractionalSeconds fraction);

// Parses an HTTP date in IMF-fixdate form, "Sun, 06 Nov 1994 08:49:37 GMT",
// with nothing before or after; the names are case-sensitive and the weekday
// is not checked against the date. Gives whole seconds since the epoch (kept
// as seconds: year 9999 does not fit a nanosecond clock), or nullopt for any
// other form or an impossible date.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace kestrov
