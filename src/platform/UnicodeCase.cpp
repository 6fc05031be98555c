#include "platform/UnicodeCase.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <limits>
#include <vector>

namespace kestrov {

std::string lowercaseUnicode(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return std::string(utf8);  // far beyond any model name; left as is
  }
  auto length = static_cast<std::int32_t>(utf8.size());
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::vector<UChar> text(static_cast<std::size_t>(length) + 1);
  std::int32_t textLength = 0;
  u_strFromUTF8WithSub(text.data(), length + 1, &textLength, utf8.data(), length, 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) return std::string(utf8);

  // The root locale (""): case mapping must not change with the user's
  // language (Turkish dotless i and friends). Lower-casing can lengthen the
  // text, so ask for the size first when the first guess is short.
  std::vector<UChar> lowered(static_cast<std::size_t>(textLength) + 8);
  status = U_ZERO_ERROR;
  std::int32_t loweredLength =
      u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), text.data(),
                   textLength, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(loweredLength) + 1);
    status = U_ZERO_ERROR;
    loweredLength = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                 text.data(), textLength, "", &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);

  std::string out(static_cast<std::size_t>(loweredLength) * 3 + 1, '\0');
  std::int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &outLength, lowered.data(),
              loweredLength, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(outLength));
  return out;
}

}  // namespace kestrov
