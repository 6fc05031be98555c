#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/Time.hpp"
#include "platform/Environment.hpp"

namespace kestrov {

// Prices in US dollars per one million tokens.
struct PriceSet {
  double input = 0;         // plain input tokens
  double output = 0;        // output tokens
  double cacheWrite5m = 0;  // prompt-cache writes with the 5-minute lifetime
  double cacheWrite1h = 0;  // prompt-cache writes with the 1-hour lifetime
  double cacheRead = 0;     // prompt-cache reads
};

// The token counts of one model call, by the price each kind is billed at.
struct TokenCounts {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cacheWrite5m = 0;
  std::int64_t cacheWrite1h = 0;
  std::int64_t cacheRead = 0;

  // Every token of the call, saturating at the int64 range.
  std::int64_t total() const;
  // The prompt: input, cache writes and cache reads, saturating.
  std::int64_t prompt() const;
  // Adds `other` kind by kind, saturating.
  void add(const TokenCounts& other);
};

namespace ClaudePricing {

// The prices of a row from `from` on (absent: from the beginning).
struct PricePeriod {
  std::optional<TimePoint> from;
  PriceSet prices;
};

// Prices for a whole request whose prompt exceeds `above` tokens.
struct LongPromptTier {
  std::int64_t above = 0;
  PriceSet prices;
};

// One row of the price table: the models it prices and their prices.
struct PriceRow {
  std::vector<std::string> keys;     // lower-case model names
  std::vector<PricePeriod> periods;  // ascending by `from`; never empty
  std::optional<LongPromptTier> longPrompt;
  double fastMultiplier = 1.0;  // for requests logged with speed "fast"
  std::string source;
  std::string checked;
};

// An unknown model whose name holds `word` is priced as `model`.
struct Family {
  std::string word;
  std::string model;
};

// What a model name is priced as. `row` is null for a model without a price.
struct PriceMatch {
  std::string model;  // the name as received
  std::shared_ptr<const PriceRow> row;
  std::string key;        // the key that found the row
  bool byFamily = false;  // found through a family word, not a key
};

// The price table with the memory of model names already matched (and warned
// about). Tests build fresh ones; main builds the program's and installs it.
class Table {
 public:
  // The table compiled into the program.
  Table();

  // A table read from JSON text shaped like the built-in one: an object with
  // "rows" and/or "families". Nullopt with `fault` set to a one-line reason
  // when the text is not such a document.
  static std::optional<Table> parse(std::string_view json, std::string& fault);

  // Adds the rows of `other`, replacing rows of this table key by key, and
  // takes its families when it has any.
  void overlay(const Table& other);

  // The row for a model name: the longest key that occurs in the lower-cased
  // name followed by its end or a character that is not a letter or digit;
  // else the newest model of the first family word in the name, after a
  // one-time warning line; else no row, after a one-time warning line.
  const PriceMatch& match(std::string_view model);

  // Every row, in table order.
  const std::vector<std::shared_ptr<const PriceRow>>& rows() const { return rows_; }
  const std::vector<Family>& families() const { return families_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  struct Empty {};
  explicit Table(Empty) {}

  void addRow(std::shared_ptr<const PriceRow> row);
  PriceMatch resolve(std::string_view model) const;
  std::shared_ptr<const PriceRow> rowForKey(std::string_view key) const;

  std::vector<std::shared_ptr<const PriceRow>> rows_;
  // Every key with its row, longest key first.
  std::vector<std::pair<std::string, std::shared_ptr<const PriceRow>>> keys_;
  std::vector<Family> families_;
  std::unordered_map<std::string, PriceMatch, Hash, std::equal_to<>> matched_;
};

// The cost in US dollars of one call priced by `row` at instant `at`: the
// prices in force then (the long-prompt tier's when the prompt exceeds it),
// times the fast multiplier for a fast call, each count times its price.
double callCost(const PriceRow& row, const TokenCounts& counts, TimePoint at, bool fast);

// The built-in table with the rows of the file named by
// KESTROV_AI_USAGE_PRICES laid over it. Throws std::runtime_error with one
// line naming the file and the fault when that file cannot be read or is not
// a price table.
Table loadTable(const Environment& environment);

// Makes `table` the process's table. main calls it once, before the first
// read; the table must outlive every caller.
void install(Table& table);

// The installed table; nullptr before install().
Table* installed();

}  // namespace ClaudePricing
}  // namespace kestrov
