#include "common/Whitespace.hpp"

namespace kestrov {
namespace {

bool isSpaceSeparator(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the space character that starts at `text[0]`, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return isSpaceSeparator(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && text.size() >= 2) {
    char32_t c = ((b0 & 0x1F) << 6) | (byte(1) & 0x3F);
    return isSpaceSeparator(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && text.size() >= 3) {
    char32_t c = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return isSpaceSeparator(c) ? 3 : 0;
  }
  return 0;
}

// Length in bytes of the space character that ends `text`, or 0.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    std::string_view tail = text.substr(text.size() - length);
    if (leadingSpaceLength(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trimSpaces(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kestrov
