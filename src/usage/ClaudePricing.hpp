#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestrov {

// Prices in US dollars per one million tokens.
struct ModelRate {
  double input;       // input_tokens
  double output;      // output_tokens
  double cacheWrite;  // cache_creation_input_tokens
  double cacheRead;   // cache_read_input_tokens
};

namespace ClaudePricing {

// The price table with the set of model names already warned about. Tests
// build fresh ones; main builds the program's and installs it.
class Table {
 public:
  // The rate of the first family ("opus", "sonnet", "haiku") whose name occurs
  // anywhere in the lower-cased model name; nullopt otherwise, after writing a
  // one-time warning line for that exact model string.
  std::optional<ModelRate> rate(std::string_view model);

  // Model names (as received) that have been warned about.
  const std::unordered_set<std::string>& warnedModels() const { return warnedModels_; }

 private:
  std::unordered_set<std::string> warnedModels_;
};

// Makes `table` the one behind rate(model). main calls it once, before the
// first read; the table must outlive every caller.
void install(Table& table);

// The installed table's rate(model); nullopt before install().
std::optional<ModelRate> rate(std::string_view model);

// The cost of one message: each count divided by one million times its price,
// added as ((output + input) + cacheWrite) + cacheRead; 0.0 without a rate.
double messageCost(const std::optional<ModelRate>& rate, std::int64_t input, std::int64_t output,
                   std::int64_t cacheWrite, std::int64_t cacheRead);

}  // namespace ClaudePricing
}  // namespace kestrov
