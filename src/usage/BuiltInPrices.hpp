#pragma once

#include <string_view>

namespace kestrov::ClaudePricing {

// The text of data/claude-prices.json as it was at build time.
std::string_view builtInPriceText();

}  // namespace kestrov::ClaudePricing
