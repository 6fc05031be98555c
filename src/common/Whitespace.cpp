#include "common/Whitespace.hpp"

namespace kestrov {
namespace {

bool isSpaceSeparator(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;  // in bytes; 0 when nothing was decoded
};

// The code point of the well-formed UTF-8 sequence at the start of `text`,
// or length 0 when the bytes there do not form one (a stray continuation
// byte, a lead byte without its continuations, an overlong form, a
// surrogate). Sequences of four bytes are never spaces and count as not
// decoded.
Decoded decodeFirst(std::string_view text) {
  if (text.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 would only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && text.size() >= 2 && isContinuation(byte(1))) {
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if ((b0 & 0xF0) == 0xE0 && text.size() >= 3 && isContinuation(byte(1)) &&
      isContinuation(byte(2))) {
    char32_t c = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    bool overlong = c < 0x800;
    bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    if (!overlong && !surrogate) return {c, 3};
  }
  return {};
}

// Length in bytes of the space character that starts `text`, or 0.
std::size_t leadingSpaceLength(std::string_view text) {
  Decoded first = decodeFirst(text);
  return first.length > 0 && isSpaceSeparator(first.codePoint) ? first.length : 0;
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
