// Internet date-times as the logs and the usage endpoint write them. The C
// library is the second opinion: whatever the parser accepts must be the
// instant timegm gives for the same fields, less the offset.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzInput.hpp"
#include "common/InternetDateTime.hpp"

using namespace kestrov;

namespace {

// The instant of the text's fields by the C library, for a text the parser
// accepted (so its layout is known).
long long referenceSeconds(const std::string& text) {
  int year, month, day, hour, minute, second;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    std::abort();
  }
  tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  long long seconds = static_cast<long long>(timegm(&fields));
  // timegm normalises impossible fields instead of refusing them.
  if (fields.tm_mday != day || fields.tm_mon != month - 1 || fields.tm_hour != hour ||
      fields.tm_min != minute || fields.tm_sec != second) {
    std::abort();
  }
  char zone = text.back();
  if (zone != 'Z' && zone != 'z') {
    std::string offset = text.substr(text.size() - 6);
    int hours = std::atoi(offset.substr(1, 2).c_str());
    int minutes = std::atoi(offset.substr(4, 2).c_str());
    long long shift = hours * 3600LL + minutes * 60LL;
    seconds += offset[0] == '-' ? shift : -shift;
  }
  return seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  auto optional = parseInternetDateTime(text, FractionalSeconds::Optional);
  auto required = parseInternetDateTime(text, FractionalSeconds::Required);
  // Requiring the fraction only ever refuses more.
  if (required && (!optional || required->seconds != optional->seconds ||
                   required->nanoseconds != optional->nanoseconds)) {
    std::abort();
  }
  if (!optional) return 0;
  if (optional->nanoseconds < 0 || optional->nanoseconds > 999'999'999) std::abort();
  if (optional->seconds != referenceSeconds(std::string(text))) std::abort();
  return 0;
}
