/*
 * Turns a JSON price document into a table of rows (lower-cased model keys, dated price periods,
 * an optional long-prompt tier and a fast multiplier) plus family words, and prices model calls
 * with it. The default constructor parses the built-in text, and loadTable lays a user file named
 * by an environment variable over it through overlay, where a later row takes over any key it
 * shares. match maps a logged model name to a row by longest key, then by family word, caching
 * each answer and logging once for names priced by family or not at all. callCost picks one price
 * set per call and sums each count times its price.
 */
#include "usage/ClaudePricing.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/Log.hpp"
#include "common/Whitespace.hpp"
#include "platform/FileReader.hpp"
#include "platform/UnicodeCase.hpp"
#include "usage/BuiltInPrices.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov {

// Both sums saturate, so a prompt already at the int64 maximum plus any output stays at the
// maximum instead of wrapping.
std::int64_t TokenCounts::total() const { return saturatingAdd(prompt(), output); }

std::int64_t TokenCounts::prompt() const {
  return saturatingAdd(saturatingAdd(saturatingAdd(input, cacheWrite5m), cacheWrite1h), cacheRead);
}

void TokenCounts::add(const TokenCounts& other) {
  input = saturatingAdd(input, other.input);
  output = saturatingAdd(output, other.output);
  cacheWrite5m = saturatingAdd(cacheWrite5m, other.cacheWrite5m);
  cacheWrite1h = saturatingAdd(cacheWrite1h, other.cacheWrite1h);
  cacheRead = saturatingAdd(cacheRead, other.cacheRead);
}

namespace ClaudePricing {
namespace {

using nlohmann::json;

// An unset or blank value leaves the built-in table as it is; see loadTable.
constexpr const char* kPricesVariable = "KESTROV_AI_USAGE_PRICES";
// Bounds far above any real price, low enough that every token count in the
// int64 range times the largest price and multiplier stays a finite cost.
constexpr double kMaxPrice = 1e6;  // US dollars per million tokens
constexpr double kMaxFastMultiplier = 1000;

// A fault in the document, with where it is ("rows[2].prices[0].input").
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ASCII only on purpose; holdsKey treats bytes of 0x80 and above as letters before it gets here.
bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Full lower-casing, with a fast path for the usual short ASCII name.
std::string lowered(std::string_view model) {
  // Any byte of 0x80 or above sends the whole name through the Unicode path; otherwise only A to Z
  // change.
  bool ascii = std::all_of(model.begin(), model.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return lowercaseUnicode(model);
  std::string out(model);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `key` occurs in `name` followed by the end or by a character that
// is neither a letter nor a digit. Bytes of non-ASCII characters count as
// letters, so they never end a key.
bool holdsKey(std::string_view name, std::string_view key) {
  // The search restarts one byte past each rejected hit. Key "claude-opus-4" in "claude-opus-45"
  // is rejected because '5' follows, while in "claude-opus-4-1" it matches because '-' follows.
  for (std::size_t at = name.find(key); at != std::string_view::npos; at = name.find(key, at + 1)) {
    std::size_t end = at + key.size();
    if (end == name.size()) return true;
    char next = name[end];
    if (static_cast<unsigned char>(next) < 0x80 && !isAsciiAlphanumeric(next)) return true;
  }
  return false;
}

double price(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  // Written as negated comparisons so that a value failing to compare, such as a NaN, is rejected
  // too.
  if (it == object.end() || !it->is_number() || !(it->get<double>() >= 0) ||
      !(it->get<double>() <= kMaxPrice)) {
    throw Fault(where + "." + name + ": expected a non-negative number no larger than 1000000");
  }
  return it->get<double>();
}

PriceSet priceSet(const json& object, const std::string& where) {
  if (!object.is_object()) throw Fault(where + ": expected an object");
  // All five prices are required; a braced list evaluates left to right, so the fault names the
  // first missing one in field order.
  return {price(object, "input", where), price(object, "output", where),
          price(object, "cacheWrite5m", where), price(object, "cacheWrite1h", where),
          price(object, "cacheRead", where)};
}

// A "YYYY-MM-DD" date as the instant its UTC day begins.
TimePoint utcDate(const json& value, const std::string& where) {
  // A non-string becomes empty text, which fails the length check and gives the same fault as a
  // malformed date.
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  int year = 0;
  unsigned month = 0, day = 0;
  bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                std::sscanf(text.c_str(), "%4d-%2u-%2u", &year, &month, &day) == 3;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // ok() rejects dates that parse but do not exist, such as a 30th of February.
  if (!shaped || !date.ok()) throw Fault(where + ": expected a date written YYYY-MM-DD");
  // sys_days converts to the instant the UTC day begins, midnight.
  return std::chrono::sys_days(date);
}

std::vector<PricePeriod> periods(const json& row, const std::string& where) {
  auto it = row.find("prices");
  if (it == row.end() || !it->is_array() || it->empty()) {
    throw Fault(where + ".prices: expected a non-empty array");
  }
  std::vector<PricePeriod> out;
  for (std::size_t i = 0; i < it->size(); ++i) {
    std::string at = where + ".prices[" + std::to_string(i) + "]";
    const json& entry = (*it)[i];
    PricePeriod period{std::nullopt, priceSet(entry, at)};
    // A "from" that is present but not a date string throws rather than being ignored.
    if (entry.contains("from")) period.from = utcDate(entry["from"], at + ".from");
    out.push_back(period);
  }
  // A period without "from" sorts as the earliest; the stable sort keeps document order among
  // periods with equal starts.
  auto fromOf = [](const PricePeriod& p) { return p.from.value_or(TimePoint::min()); };
  std::stable_sort(out.begin(), out.end(), [&](const PricePeriod& a, const PricePeriod& b) {
    return fromOf(a) < fromOf(b);
  });
  return out;
}

std::string text(const json& row, const char* name) {
  auto it = row.find(name);
  // Missing or non-string fields give empty text instead of a fault.
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

PriceRow priceRow(const json& row, const std::string& where) {
  if (!row.is_object()) throw Fault(where + ": expected an object");
  PriceRow out;
  auto keys = row.find("keys");
  if (keys == row.end() || !keys->is_array() || keys->empty()) {
    throw Fault(where + ".keys: expected a non-empty array of model names");
  }
  for (const json& key : *keys) {
    // Keys that are blank after trimming are rejected, but the key is stored lowered and
    // untrimmed.
    if (!key.is_string() || trimSpaces(key.get<std::string>()).empty()) {
      throw Fault(where + ".keys: expected a non-empty array of model names");
    }
    out.keys.push_back(lowered(key.get<std::string>()));
  }
  out.periods = periods(row, where);
  if (auto tier = row.find("longPrompt"); tier != row.end()) {
    std::string at = where + ".longPrompt";
    auto above = tier->is_object() ? tier->find("above") : tier->end();
    // is_number_integer rejects 1.5 and numbers written as floats; a tier that is not an object is
    // reported as a missing "above".
    if (above == tier->end() || !above->is_number_integer() || above->get<std::int64_t>() < 0) {
      throw Fault(at + ".above: expected a whole number of tokens");
    }
    // The tier's five prices sit in the same object as "above".
    out.longPrompt = LongPromptTier{above->get<std::int64_t>(), priceSet(*tier, at)};
  }
  if (auto fast = row.find("fastMultiplier"); fast != row.end()) {
    if (!fast->is_number() || !(fast->get<double>() >= 1) ||
        !(fast->get<double>() <= kMaxFastMultiplier)) {
      throw Fault(where + ".fastMultiplier: expected a number of at least 1 and at most 1000");
    }
    // Absent, the row keeps PriceRow's default of 1.0.
    out.fastMultiplier = fast->get<double>();
  }
  out.source = text(row, "source");
  out.checked = text(row, "checked");
  return out;
}

std::vector<Family> familyList(const json& list) {
  if (!list.is_array()) throw Fault("families: expected an array");
  std::vector<Family> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& entry = list[i];
    std::string word = entry.is_object() ? text(entry, "word") : std::string();
    std::string model = entry.is_object() ? text(entry, "model") : std::string();
    if (word.empty() || model.empty()) {
      throw Fault("families[" + std::to_string(i) +
                  "]: expected an object with \"word\" and \"model\"");
    }
    // Families keep document order, and resolve takes the first word found in a name.
    out.push_back({lowered(word), lowered(model)});
  }
  return out;
}

// Returns the last period starting at or before `at`, relying on the ascending order built by
// periods(). If every period starts after `at`, the first still applies: with periods "no from"
// and "from day D", a call before D gets the first and one on or after D the second.
const PriceSet& pricesAt(const PriceRow& row, TimePoint at) {
  const PricePeriod* current = &row.periods.front();
  for (const PricePeriod& period : row.periods) {
    if (period.from && *period.from > at) break;
    current = &period;
  }
  return current->prices;
}

// The table of the process, set once by main and never destroyed.
Table* installedTable = nullptr;

}  // namespace

// The built-in text has to parse; the default constructor therefore always ends with its rows and
// families.
Table::Table() {
  std::string fault;
  std::optional<Table> builtIn = parse(builtInPriceText(), fault);
  // The built-in text is checked by the tests; a broken build is a bug.
  if (!builtIn) throw std::logic_error("built-in price table: " + fault);
  *this = std::move(*builtIn);
}

std::optional<Table> Table::parse(std::string_view jsonText, std::string& fault) {
  // The non-throwing parse decides; only a failed document is parsed again, with exceptions, to
  // get a readable message.
  json doc = json::parse(jsonText, nullptr, false);
  if (doc.is_discarded()) {
    try {
      json again = json::parse(jsonText);
    } catch (const json::exception& e) {
      // "[json.exception.parse_error.101] parse error at line 3, ..." without its
      // tag; a number beyond a double ("number overflow") is an out_of_range.
      std::string what = e.what();
      std::size_t tag = what.find("] ");
      fault = tag == std::string::npos ? what : what.substr(tag + 2);
    }
    // Fallback for when the second parse yields no message.
    if (fault.empty()) fault = "not valid JSON";
    return std::nullopt;
  }
  // An object holding neither key is not a price table, even if it is valid JSON.
  if (!doc.is_object() || (!doc.contains("rows") && !doc.contains("families"))) {
    fault = "expected an object with \"rows\" and/or \"families\"";
    return std::nullopt;
  }
  try {
    // The Empty constructor starts with no rows; the default one would load the built-in table and
    // itself call parse.
    Table table{Empty{}};
    if (auto rows = doc.find("rows"); rows != doc.end()) {
      if (!rows->is_array()) throw Fault("rows: expected an array");
      for (std::size_t i = 0; i < rows->size(); ++i) {
        // Rows go in document order, so a later row that repeats a key takes that key over.
        table.addRow(std::make_shared<const PriceRow>(
            priceRow((*rows)[i], "rows[" + std::to_string(i) + "]")));
      }
    }
    if (auto list = doc.find("families"); list != doc.end()) table.families_ = familyList(*list);
    return table;
  } catch (const Fault& e) {
    fault = e.what();
    return std::nullopt;
  }
}

// A key already present is pointed at the new row; the old row stays in rows_ until overlay prunes
// it.
void Table::addRow(std::shared_ptr<const PriceRow> row) {
  rows_.push_back(row);
  for (const std::string& key : row->keys) {
    auto same = std::find_if(keys_.begin(), keys_.end(),
                             [&](const auto& entry) { return entry.first == key; });
    if (same != keys_.end()) {
      same->second = row;
    } else {
      keys_.emplace_back(key, row);
    }
  }
  // Longest key first, so that the first key that matches is the longest.
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

// Existing rows stay unless every key of theirs is taken over by a row of `other`.
void Table::overlay(const Table& other) {
  for (const auto& row : other.rows_) addRow(row);
  // Rows whose every key was taken over by another row price nothing now.
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                             [&](const auto& row) {
                               return std::none_of(keys_.begin(), keys_.end(),
                                                   [&](const auto& e) { return e.second == row; });
                             }),
              rows_.end());
  // Families are replaced as a whole, never merged.
  if (!other.families_.empty()) families_ = other.families_;
  // Cached matches may point at rows or keys that have just changed, so every name is resolved
  // again on its next use.
  matched_.clear();
}

// Exact comparison only; used to turn a family's model into its row.
std::shared_ptr<const PriceRow> Table::rowForKey(std::string_view key) const {
  for (const auto& [name, row] : keys_) {
    if (name == key) return row;
  }
  return nullptr;
}

// Keys are matched against the lowered name, but the result carries the name as received. A family
// whose model is not itself an exact key is skipped and the next family is tried.
PriceMatch Table::resolve(std::string_view model) const {
  std::string name = lowered(model);
  for (const auto& [key, row] : keys_) {
    if (holdsKey(name, key)) return {std::string(model), row, key, false};
  }
  for (const Family& family : families_) {
    if (name.find(family.word) == std::string::npos) continue;
    if (auto row = rowForKey(family.model)) return {std::string(model), row, family.model, true};
  }
  return {std::string(model), nullptr, std::string(), false};
}

const PriceMatch& Table::match(std::string_view model) {
  // The transparent Hash and equal_to<> let the lookup use the view without building a string. The
  // cache keys on the exact name, so "Claude-X" and "claude-x" are matched and logged separately.
  if (auto found = matched_.find(model); found != matched_.end()) return found->second;
  PriceMatch match = resolve(model);
  std::string message = "no price entry for model '";
  message += model;
  // A direct key match is silent; only unpriced and family-priced names are logged, once each
  // thanks to the cache.
  if (!match.row) {
    log(message + "' \u2014 its tokens are counted, cost stays $0.");
  } else if (match.byFamily) {
    log(message + "' \u2014 priced as " + match.key);
  }
  return matched_.emplace(std::string(model), std::move(match)).first->second;
}

double callCost(const PriceRow& row, const TokenCounts& counts, TimePoint at, bool fast) {
  // The long-prompt tier replaces all five prices whatever the date. With above = 200000, a prompt
  // of 250000 uses the tier, while exactly 200000 does not exceed it and uses the dated prices.
  const PriceSet& prices = row.longPrompt && counts.prompt() > row.longPrompt->above
                               ? row.longPrompt->prices
                               : pricesAt(row, at);
  const double multiplier = fast ? row.fastMultiplier : 1.0;
  // Each count times its price, then scaled once: the product of a whole
  // count and a price is exact for the prices in use, so a term rounds once.
  auto term = [multiplier](std::int64_t count, double perMillion) {
    // 1000 output tokens at 15 per million cost 1000 * 15 / 1e6 = 0.015, and 0.03 with a
    // multiplier of 2.
    return static_cast<double>(count) * (perMillion * multiplier) / 1'000'000.0;
  };
  // A fixed order of additions, so the same counts always sum to the same double.
  return (((term(counts.output, prices.output) + term(counts.input, prices.input)) +
           term(counts.cacheWrite5m, prices.cacheWrite5m)) +
          term(counts.cacheWrite1h, prices.cacheWrite1h)) +
         term(counts.cacheRead, prices.cacheRead);
}

Table loadTable(const Environment& environment) {
  // Starts from the built-in table; without the variable that is the whole result.
  Table table;
  std::optional<std::string> path = environment.variable(kPricesVariable);
  if (!path || trimSpaces(*path).empty()) return table;
  std::string where = std::string(kPricesVariable) + " file '" + *path + "': ";
  FileContent content = readFile(*path);
  // A missing file and an unreadable one get separate messages, the latter with the system's
  // reason.
  if (content.status == FileContent::Status::NotFound)
    throw std::runtime_error(where + "not found");
  if (content.status != FileContent::Status::Okay) {
    throw std::runtime_error(where + "cannot be read (" + content.error.message() + ")");
  }
  std::string fault;
  std::optional<Table> extra = Table::parse(content.bytes, fault);
  // The parse fault is already one line, so it is appended after the file's name.
  if (!extra) throw std::runtime_error(where + fault);
  table.overlay(*extra);
  return table;
}

// Only keeps the pointer; the caller owns the table.
void install(Table& table) { installedTable = &table; }

Table* installed() { return installedTable; }

}  // namespace ClaudePricing
}  // namespace kestrov
