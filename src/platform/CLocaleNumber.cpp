#include "platform/CLocaleNumber.hpp"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cctype>
#include <string>

namespace kestrov {
namespace {

locale_t cLocale() {
  // Made once and never freed: it is used for the whole process.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<double> parseCLocaleDouble(std::string_view text) {
  // strtod skips leading white space of every kind; the whole text must be
  // the number, so refuse it here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  locale_t locale = cLocale();
  if (locale == static_cast<locale_t>(0)) return std::nullopt;
  std::string copy(text);  // strtod needs a terminator
  char* end = nullptr;
  double value = strtod_l(copy.c_str(), &end, locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace kestrov
