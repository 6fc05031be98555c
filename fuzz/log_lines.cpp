// A stretch of a Claude Code log: the lines handed to the parser, and the
// parser itself. The second opinion is a plain split at line feeds: exactly
// the lines holding "usage":{ are handed out, whole and in order.
#include <cstdlib>
#include <vector>

#include "FuzzInput.hpp"
#include "usage/ClaudeLogScanner.hpp"

using namespace kestrov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::asText(data, size);
  constexpr std::string_view kMarker = "\"usage\":{";

  std::vector<std::string_view> expected;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (line.find(kMarker) != std::string_view::npos) expected.push_back(line);
    start = end + 1;
  }

  std::size_t handed = 0;
  ClaudeLogScanner::forEachMarkedLine(bytes, [&](std::string_view line) {
    if (handed >= expected.size() || line.data() != expected[handed].data() ||
        line.size() != expected[handed].size()) {
      std::abort();
    }
    ++handed;
    // Any line, however hostile, parses or is refused; it never crashes.
    (void)ClaudeLogScanner::parseUsageLine(line);
  });
  if (handed != expected.size()) std::abort();
  ClaudeLogScanner::releaseLargeParseBuffers();
  return 0;
}
