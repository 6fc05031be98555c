#include "platform/ShortTimeFormat.hpp"

#include <time.h>

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

namespace kestrov {
namespace {

// The C library's UTC offset at `seconds`, in milliseconds. ICU keeps its own
// idea of the default zone, read once per process; asking the C library each
// time follows TZ as the rest of the program does, daylight saving included.
std::int32_t localOffsetMilliseconds(std::int64_t seconds) {
  tzset();  // localtime_r need not notice a changed TZ by itself
  time_t value = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&value, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff) * 1000;
}

}  // namespace

bool isPlainLocaleName(std::string_view name) {
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string formatShortTime(TimePoint t, const std::string& localeId) {
  // An empty identifier would make ICU use the process's default locale, and
  // keywords or an identifier ICU marks as bogus have crashed its formatter:
  // those get the root locale, as does one ICU cannot make a formatter for.
  icu::Locale locale = localeId.empty() || !isPlainLocaleName(localeId)
                           ? icu::Locale::getRoot()
                           : icu::Locale(localeId.c_str());
  if (locale.isBogus()) locale = icu::Locale::getRoot();
  std::unique_ptr<icu::DateFormat> formatter(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  // A plain name past ICU's length limit gives no formatter at all.
  if (!formatter) {
    formatter.reset(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getRoot()));
  }
  if (!formatter) return {};
  std::int64_t seconds = toUnixWholeSeconds(t);
  formatter->adoptTimeZone(
      new icu::SimpleTimeZone(localOffsetMilliseconds(seconds), icu::UnicodeString("local")));
  icu::UnicodeString text;
  formatter->format(static_cast<UDate>(toUnixSeconds(t) * 1000.0), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace kestrov
