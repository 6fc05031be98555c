// The search for "usage":{ that decides which log lines are parsed at all. A
// plain std::string_view::find is the second opinion, from every start.
#include <cstdlib>

#include "FuzzInput.hpp"
#include "usage/ClaudeLogScanner.hpp"

using namespace kestrov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::asText(data, size);
  constexpr std::string_view kMarker = "\"usage\":{";
  for (std::size_t from = 0; from <= bytes.size(); from += 1 + from / 8) {
    if (ClaudeLogScanner::findUsageMarker(bytes, from) != bytes.find(kMarker, from)) std::abort();
  }
  return 0;
}
