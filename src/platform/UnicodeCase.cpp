#include "platform/UnicodeCase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrov {

std::string lowercaseUnicode(std::string_view utf8) {
  // The root locale: case mapping must not change with the user's language
  // (Turkish dotless i and friends).
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  return lowered;
}

}  // namespace kestrov
