#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kestrov::fuzz {

// The fuzzer's bytes as text.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first line feed: the first line, and the rest.
// Without a line feed the first part is everything and the rest is empty.
inline std::pair<std::string_view, std::string_view> firstLineAndRest(std::string_view text) {
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return {text, {}};
  return {text.substr(0, newline), text.substr(newline + 1)};
}

}  // namespace kestrov::fuzz
