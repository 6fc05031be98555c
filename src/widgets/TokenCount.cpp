#include "widgets/TokenCount.hpp"

#include <charconv>

namespace kestrov {

std::string formatTokenCount(std::int64_t n) {
  double divisor = 0.0;
  const char* suffix = "";
  if (n >= 1'000'000'000) {
    divisor = 1e9;
    suffix = "B";
  } else if (n >= 1'000'000) {
    divisor = 1e6;
    suffix = "M";
  } else if (n >= 1'000) {
    divisor = 1e3;
    suffix = "K";
  } else {
    return std::to_string(n);
  }
  // to_chars rounds the exact binary value to one decimal as printf's "%.1f"
  // does, but never consults the locale for the decimal separator.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(n) / divisor,
                                 std::chars_format::fixed, 1);
  if (ec != std::errc()) return std::to_string(n);
  return std::string(buffer, end) + suffix;
}

}  // namespace kestrov
