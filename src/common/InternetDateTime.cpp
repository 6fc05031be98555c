/*
 * Parses two fixed-form date-time texts into seconds since the epoch. Each parser checks the
 * separators at fixed offsets, reads the fields with digits(), rejects out-of-range fields (the
 * day against daysInMonth), then turns the date into days with daysFromCivil and adds the time of
 * day. The ISO form also reads a fraction into nanoseconds and subtracts a zone offset; the HTTP
 * form is always GMT.
 */
#include "common/InternetDateTime.hpp"

#include <array>

namespace kestrov {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil): valid for every year.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February's leap day falls last in its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Floor division into 400-year eras, so year -1 lands in era -1, not era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1; the (153*m+2)/5 step gives the running month lengths
  // from March on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080 =
  // 719468, so this offset makes that day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; both callers check the month before calling.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Reads `count` decimal digits at text[at]; -1 when one is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // There is no bounds check here: callers first test the text's length, so at+count stays inside
  // it.
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<InternetDateTime> parseInternetDateTime(std::string_view text,
                                                      FractionalSeconds fraction) {
  // The fixed-width part: YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int year = digits(text, 0, 4);
  int month = digits(text, 5, 2);
  int day = digits(text, 8, 2);
  int hour = digits(text, 11, 2);
  int minute = digits(text, 14, 2);
  int second = digits(text, 17, 2);
  // The month is range-checked before daysInMonth is reached, keeping its table index valid; a
  // four-digit year of 0 passes.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || day > daysInMonth(year, month)) {
    return std::nullopt;
  }

  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t fractionDigits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are below a nanosecond.
      if (fractionDigits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++fractionDigits;
      ++at;
    }
    if (fractionDigits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" reads 5, then times 10^8 gives 500,000,000.
    for (std::size_t i = fractionDigits; i < 9; ++i) nanos *= 10;
  } else if (fraction == FractionalSeconds::Required) {
    return std::nullopt;
  }

  std::int64_t offsetSeconds = 0;
  // Whatever follows the time must be exactly "Z" or an offset; a lower-case "z" or a trailing
  // space is rejected.
  std::string_view zone = text.substr(at);
  if (zone == "Z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int offsetHours = digits(zone, 1, 2);
    int offsetMinutes = digits(zone, 4, 2);
    if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  std::int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offsetSeconds;
  return InternetDateTime{seconds, nanos};
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                                "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool weekdayKnown = false;
  // The weekday only has to be one of the names; it is not compared with the date.
  for (auto name : kWeekdays) weekdayKnown = weekdayKnown || text.substr(0, 3) == name;
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  int day = digits(text, 5, 2);
  int year = digits(text, 12, 4);
  int hour = digits(text, 17, 2);
  int minute = digits(text, 20, 2);
  int second = digits(text, 23, 2);
  // month == 0 is tested before daysInMonth, so an unknown month name never indexes its table.
  if (!weekdayKnown || month == 0 || year < 0 || day < 1 || day > daysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

}  // namespace kestrov
