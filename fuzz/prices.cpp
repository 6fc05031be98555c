// The price file named by KESTROV_AI_USAGE_PRICES (and the built-in table,
// which has the same shape). Beyond not crashing and no foreign exception:
// a refused file gets a one-line reason; an accepted one has only finite,
// non-negative prices, and laid over the built-in table it prices the
// largest token counts of every kind at a finite, non-negative cost.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "FuzzInput.hpp"
#include "usage/ClaudePricing.hpp"

using namespace kestrov;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool sane(const PriceSet& prices) {
  for (double price :
       {prices.input, prices.output, prices.cacheWrite5m, prices.cacheWrite1h, prices.cacheRead}) {
    if (!std::isfinite(price) || price < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ClaudePricing::Table builtIn;
  std::string fault;
  std::optional<ClaudePricing::Table> parsed =
      ClaudePricing::Table::parse(fuzz::asText(data, size), fault);
  if (!parsed) {
    check(!fault.empty() && fault.find('\n') == std::string::npos);
    return 0;
  }
  ClaudePricing::Table table = builtIn;
  table.overlay(*parsed);

  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  const TokenCounts most{kMost, kMost, kMost, kMost, kMost};
  const TokenCounts one{1, 1, 1, 1, 1};
  const TimePoint instants[] = {TimePoint::min(), fromUnixSeconds(0),
                                fromUnixSeconds(1'765'000'000), TimePoint::max()};
  for (const auto& row : parsed->rows()) {
    check(!row->keys.empty() && !row->periods.empty());
    check(std::isfinite(row->fastMultiplier) && row->fastMultiplier >= 1);
    for (const auto& period : row->periods) check(sane(period.prices));
    if (row->longPrompt) check(row->longPrompt->above >= 0 && sane(row->longPrompt->prices));
  }
  for (const auto& row : table.rows()) {
    for (TimePoint at : instants) {
      for (bool fast : {false, true}) {
        for (const TokenCounts& counts : {most, one}) {
          double cost = ClaudePricing::callCost(*row, counts, at, fast);
          check(std::isfinite(cost) && cost >= 0);
        }
      }
    }
  }
  return 0;
}
