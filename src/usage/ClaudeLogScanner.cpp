#include "usage/ClaudeLogScanner.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/InternetDateTime.hpp"
#include "common/Paths.hpp"
#include "common/Whitespace.hpp"
#include "platform/DirectoryWalker.hpp"
#include "platform/LocalCalendar.hpp"
#include "platform/MappedFile.hpp"
#include "usage/UsageAggregator.hpp"

namespace kestrov::ClaudeLogScanner {
namespace {

namespace ondemand = simdjson::ondemand;

constexpr Seconds kCacheLifetime{30};
constexpr int kLookBackDays = 8;
constexpr std::string_view kUsageMarker = "\"usage\":{";
// Pages of a large log already scanned are handed back in steps of this
// size, so one huge file never makes the whole of it resident at once.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;

// A JSON number as a signed 64-bit count: fractions truncated toward zero,
// values beyond the range held at its bounds. Not a number: 0.
std::int64_t readCount(ondemand::value value) {
  std::int64_t whole = 0;
  if (value.get_int64().get(whole) == simdjson::SUCCESS) return whole;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  double real = 0;
  if (value.get_double().get(real) == simdjson::SUCCESS) {
    if (std::isnan(real)) return 0;
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    if (real >= 9223372036854775808.0) return kMax;
    if (real <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(real);  // truncates toward zero
  }
  ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS || type != ondemand::json_type::number) return 0;
  // A number the parser cannot hold as a double (1e400, 1e-400): its
  // magnitude is out of range one way or the other.
  std::string_view raw = value.raw_json_token();
  std::size_t exponent = raw.find_first_of("eE");
  if (exponent != std::string_view::npos && exponent + 1 < raw.size() && raw[exponent + 1] == '-') {
    return 0;
  }
  return !raw.empty() && raw.front() == '-' ? kMin : kMax;
}

}  // namespace

std::optional<TimePoint> parseTimestamp(std::string_view text) {
  auto parsed = parseInternetDateTime(text, FractionalSeconds::Required);
  if (!parsed) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261); instants it
  // cannot hold are treated as unreadable rather than wrapped.
  constexpr std::int64_t kLimit = 9'000'000'000;
  if (parsed->seconds < -kLimit || parsed->seconds > kLimit) return std::nullopt;
  auto since =
      std::chrono::seconds(parsed->seconds) + std::chrono::nanoseconds(parsed->nanoseconds);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

std::size_t findUsageMarker(std::string_view bytes, std::size_t from) {
  // The closing brace is far rarer than the quote in JSON text, so look for
  // it with memchr (vectorised in the C library) and check the eight bytes
  // before it.
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  const char* cursor = begin + std::min(from + kUsageMarker.size() - 1, bytes.size());
  while (cursor < end) {
    const void* hit = std::memchr(cursor, '{', static_cast<std::size_t>(end - cursor));
    if (hit == nullptr) return std::string_view::npos;
    const char* brace = static_cast<const char*>(hit);
    if (std::memcmp(brace - 8, kUsageMarker.data(), 8) == 0) {
      return static_cast<std::size_t>(brace - 8 - begin);
    }
    cursor = brace + 1;
  }
  return std::string_view::npos;
}

std::size_t findLastByte(std::string_view bytes, char byte) {
  const char* begin = bytes.data();
  const char* cursor = begin + bytes.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t pattern = kOnes * static_cast<unsigned char>(byte);
  // Eight bytes at a time: a word with no zero byte after the XOR holds no
  // match. A word that may hold one is checked byte by byte, from its end.
  while (cursor - begin >= 8) {
    std::uint64_t word;
    std::memcpy(&word, cursor - 8, 8);
    word ^= pattern;
    if (((word - kOnes) & ~word & kHighs) != 0) {
      for (const char* p = cursor - 1; p >= cursor - 8; --p) {
        if (*p == byte) return static_cast<std::size_t>(p - begin);
      }
    }
    cursor -= 8;
  }
  while (cursor > begin) {
    --cursor;
    if (*cursor == byte) return static_cast<std::size_t>(cursor - begin);
  }
  return std::string_view::npos;
}

void forEachMarkedLine(std::string_view bytes, const std::function<void(std::string_view)>& onLine,
                       const std::function<void(std::size_t, std::size_t)>& release) {
  // Search the bytes for the marker and cut out only the lines that hold it:
  // bytes of other lines are looked at once, by the search. The search runs
  // in windows so that pages behind it can be handed back as it goes.
  const std::size_t size = bytes.size();
  std::size_t cursor = 0;      // start of the first line not yet handed out
  std::size_t searchFrom = 0;  // markers starting before this are handled
  std::size_t released = 0;
  while (searchFrom < size) {
    std::size_t windowEnd = size - searchFrom > kReleaseStep ? searchFrom + kReleaseStep : size;
    std::size_t hit = findUsageMarker(bytes.substr(0, windowEnd), searchFrom);
    if (hit == std::string_view::npos) {
      // A marker may straddle the window's end: look again from just before.
      searchFrom = windowEnd == size ? size : windowEnd - (kUsageMarker.size() - 1);
    } else {
      // Only this line is read backwards: up to the line feed before the hit.
      std::size_t newline = findLastByte(bytes.substr(cursor, hit - cursor), '\n');
      std::size_t lineStart = newline == std::string_view::npos ? cursor : cursor + newline + 1;
      const void* end = std::memchr(bytes.data() + hit, '\n', size - hit);
      std::size_t lineEnd =
          end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - bytes.data())
                         : size;
      onLine(bytes.substr(lineStart, lineEnd - lineStart));
      cursor = searchFrom = lineEnd + 1;
    }
    if (release && searchFrom < size && searchFrom - released >= kReleaseStep) {
      release(released, searchFrom - released);
      released = searchFrom;
    }
  }
}

namespace {

// The counts of one usage object as logged, before the cache writes are split.
struct RawUsage {
  std::int64_t input = 0, output = 0, cacheCreation = 0, cacheRead = 0;
  std::int64_t write5m = 0, write1h = 0;
  bool fast = false;
  std::optional<std::string_view> model;
  std::string_view type;
};

std::optional<std::string_view> stringOf(ondemand::value value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  if (b == std::numeric_limits<std::int64_t>::min()) {
    return a >= 0 ? std::numeric_limits<std::int64_t>::max() : a - b;
  }
  return saturatingAdd(a, -b);
}

// The cache writes are the larger of the top-level count and the sum of the
// lifetime breakdown (older lines carry 0 at the top level); whatever the
// breakdown leaves unaccounted is priced as 5-minute writes.
TokenCounts splitCounts(const RawUsage& raw) {
  TokenCounts counts;
  counts.input = raw.input;
  counts.output = raw.output;
  counts.cacheRead = raw.cacheRead;
  std::int64_t writes = std::max(raw.cacheCreation, saturatingAdd(raw.write5m, raw.write1h));
  counts.cacheWrite1h = std::min(raw.write1h, writes);
  counts.cacheWrite5m = saturatingSubtract(writes, counts.cacheWrite1h);
  return counts;
}

Call callOf(const RawUsage& raw, std::optional<std::string_view> model) {
  Call call;
  call.model = model && *model != "<synthetic>" ? *model : std::string_view("unknown");
  call.fast = raw.fast;
  call.counts = splitCounts(raw);
  return call;
}

bool readUsage(ondemand::object usage, RawUsage& raw, std::vector<Call>* advisors);

// The entries of usage.iterations that are advisor calls. Entries of any
// other type (the message itself) are already in the top-level counts.
bool readIterations(ondemand::value value, std::vector<Call>& advisors) {
  ondemand::array entries;
  if (value.get_array().get(entries) != simdjson::SUCCESS) return true;
  for (auto element : entries) {
    ondemand::value entry;
    if (std::move(element).get(entry)) return false;
    ondemand::object object;
    if (entry.get_object().get(object) != simdjson::SUCCESS) continue;
    RawUsage raw;
    if (!readUsage(object, raw, nullptr)) return false;
    if (raw.type == "advisor_message") advisors.push_back(callOf(raw, raw.model));
  }
  return true;
}

// Reads the counts of a usage object (or of an iteration entry, which also
// names its model and type). False when the text is malformed.
bool readUsage(ondemand::object usage, RawUsage& raw, std::vector<Call>* advisors) {
  for (auto usageField : usage) {
    ondemand::field field;
    std::string_view name;
    if (std::move(usageField).get(field) || field.unescaped_key().get(name)) return false;
    if (name == "input_tokens") {
      raw.input = readCount(field.value());
    } else if (name == "output_tokens") {
      raw.output = readCount(field.value());
    } else if (name == "cache_creation_input_tokens") {
      raw.cacheCreation = readCount(field.value());
    } else if (name == "cache_read_input_tokens") {
      raw.cacheRead = readCount(field.value());
    } else if (name == "cache_creation") {
      ondemand::object breakdown;
      if (field.value().get_object().get(breakdown) != simdjson::SUCCESS) continue;
      for (auto lifetimeField : breakdown) {
        ondemand::field lifetime;
        std::string_view key;
        if (std::move(lifetimeField).get(lifetime) || lifetime.unescaped_key().get(key)) {
          return false;
        }
        if (key == "ephemeral_5m_input_tokens") {
          raw.write5m = readCount(lifetime.value());
        } else if (key == "ephemeral_1h_input_tokens") {
          raw.write1h = readCount(lifetime.value());
        }
      }
    } else if (name == "speed") {
      raw.fast = stringOf(field.value()) == std::optional<std::string_view>("fast");
    } else if (name == "iterations") {
      if (advisors != nullptr && !readIterations(field.value(), *advisors)) return false;
    } else if (name == "model") {
      raw.model = stringOf(field.value());
    } else if (name == "type") {
      raw.type = stringOf(field.value()).value_or(std::string_view());
    }
  }
  return true;
}

// The reusable parser and the padded copy of the line being parsed.
struct LineParser {
  ondemand::parser parser;
  std::vector<char> buffer;
};

// Each thread's parser; reused from line to line so that the common case
// allocates nothing.
thread_local LineParser lineParser;

// Buffers grown past this by one huge line are given back after the file,
// instead of staying for the life of the process.
constexpr std::size_t kKeptParseBufferBytes = 4 << 20;

}  // namespace

std::size_t parseBufferBytes() {
  return lineParser.buffer.capacity() + lineParser.parser.capacity();
}

void releaseLargeParseBuffers() {
  if (parseBufferBytes() > kKeptParseBufferBytes) lineParser = LineParser();
}

std::optional<UsageLine> parseUsageLine(std::string_view line) {
  LineParser& state = lineParser;
  // simdjson reads up to SIMDJSON_PADDING bytes past the end of its input.
  std::size_t needed = line.size() + simdjson::SIMDJSON_PADDING;
  if (state.buffer.size() < needed) state.buffer.resize(std::max(needed, state.buffer.size() * 2));
  std::memcpy(state.buffer.data(), line.data(), line.size());
  std::memset(state.buffer.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);

  ondemand::document doc;
  if (state.parser.iterate(state.buffer.data(), line.size(), state.buffer.size()).get(doc)) {
    return std::nullopt;
  }
  ondemand::object top;
  if (doc.get_object().get(top)) return std::nullopt;

  std::optional<TimePoint> timestamp;
  bool hasUsage = false;
  std::optional<std::string_view> id;
  std::optional<std::string_view> model;
  RawUsage raw;
  std::vector<Call> advisors;

  // One pass over the members in document order; only the members read
  // below are interpreted, the rest are skipped over. Walking every member
  // also proves the line's brackets balance, so a line cut short (a log
  // still being written) is rejected even when the members read are whole.
  for (auto topField : top) {
    ondemand::field field;
    std::string_view key;
    if (std::move(topField).get(field) || field.unescaped_key().get(key)) return std::nullopt;
    if (key == "timestamp") {
      auto text = stringOf(field.value());
      timestamp = text ? parseTimestamp(*text) : std::nullopt;
    } else if (key == "message") {
      hasUsage = false;
      id.reset();
      model.reset();
      raw = RawUsage();
      advisors.clear();
      ondemand::object message;
      if (field.value().get_object().get(message)) continue;
      for (auto messageField : message) {
        ondemand::field member;
        std::string_view name;
        if (std::move(messageField).get(member) || member.unescaped_key().get(name)) {
          return std::nullopt;
        }
        if (name == "id") {
          id = stringOf(member.value());
        } else if (name == "model") {
          model = stringOf(member.value());
        } else if (name == "usage") {
          ondemand::object usage;
          hasUsage = member.value().get_object().get(usage) == simdjson::SUCCESS;
          raw = RawUsage();
          advisors.clear();
          if (hasUsage && !readUsage(usage, raw, &advisors)) return std::nullopt;
        }
      }
    }
  }
  // Anything after the top-level object makes the line invalid JSON.
  const char* trailing = nullptr;
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) return std::nullopt;
  if (!timestamp || !hasUsage) return std::nullopt;

  UsageLine parsed;
  parsed.at = *timestamp;
  parsed.id = id;
  parsed.call = callOf(raw, model);
  parsed.advisors = std::move(advisors);
  return parsed;
}

Ledger::PricedCall Ledger::priced(const Call& call) {
  return {&pricing_.match(call.model), call.fast, call.counts};
}

Ledger::Message Ledger::message(const UsageLine& line) {
  Message message{line.at, priced(line.call), {}};
  for (const Call& advisor : line.advisors) message.advisors.push_back(priced(advisor));
  return message;
}

void Ledger::add(const UsageLine& line) {
  if (!line.id) {
    withoutId_.push_back(message(line));
    return;
  }
  auto found = byId_.find(*line.id);
  if (found == byId_.end()) {
    byId_.emplace(std::string(*line.id), message(line));
    return;
  }
  // Streamed replies repeat the usage on every content block, with a small
  // placeholder output count on all but the last in older versions.
  Message& known = found->second;
  const TokenCounts& best = known.call.counts;
  const TokenCounts& candidate = line.call.counts;
  bool better = candidate.output > best.output ||
                (candidate.output == best.output && candidate.total() > best.total());
  TimePoint earliest = std::min(known.earliest, line.at);
  if (better) known = message(line);
  known.earliest = earliest;
}

namespace {

// Per-model figures of one window, keyed by model name.
class FiguresByModel {
 public:
  void add(const ClaudePricing::PriceMatch& price, const TokenCounts& counts, double cost) {
    auto [it, fresh] = index_.emplace(price.model, figures_.size());
    if (fresh) figures_.push_back({price.model, price.row ? price.key : std::string(), {}, 0, 0});
    ModelFigures& entry = figures_[it->second];
    entry.tokens.add(counts);
    entry.cost += cost;
    ++entry.calls;
  }
  std::vector<ModelFigures> take() { return std::move(figures_); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<ModelFigures> figures_;
};

}  // namespace

void Ledger::book(UsageAggregator& aggregator, TimePoint now, Breakdown* breakdown) const {
  LocalCalendar calendar;
  const TimePoint today = calendar.startOfDay(now);
  const TimePoint tomorrow = calendar.startOfDayOffset(now, 1);
  const TimePoint weekStart = calendar.startOfDayOffset(now, -6);
  FiguresByModel todayFigures, weekFigures;

  auto bookCall = [&](const PricedCall& call, TimePoint at) {
    const ClaudePricing::PriceMatch& price = *call.price;
    double cost = price.row ? ClaudePricing::callCost(*price.row, call.counts, at, call.fast) : 0.0;
    aggregator.add(at, cost, call.counts.total());
    if (breakdown == nullptr || at >= tomorrow || at < weekStart) return;
    weekFigures.add(price, call.counts, cost);
    if (at >= today) todayFigures.add(price, call.counts, cost);
  };
  auto bookMessage = [&](const Message& message) {
    bookCall(message.call, message.earliest);
    for (const PricedCall& advisor : message.advisors) bookCall(advisor, message.earliest);
  };
  for (const auto& [id, message] : byId_) bookMessage(message);
  for (const Message& message : withoutId_) bookMessage(message);
  if (breakdown != nullptr) {
    breakdown->today = todayFigures.take();
    breakdown->week = weekFigures.take();
  }
}

std::vector<std::string> claudeConfigRoots(const Environment& environment) {
  std::string home = environment.homeDirectory();
  std::vector<std::string> roots;
  std::unordered_set<std::string> seenPaths;
  auto add = [&](const std::string& directory) {
    std::string projects = directory;
    if (projects.empty() || projects.back() != '/') projects += '/';
    projects += "projects";
    if (!pathExists(projects)) return;
    if (seenPaths.insert(standardizedPath(directory)).second) roots.push_back(directory);
  };
  auto trimmedVariable = [&](const char* name) -> std::string {
    auto value = environment.variable(name);
    return value ? std::string(trimSpaces(*value)) : std::string();
  };

  std::string configured = trimmedVariable("CLAUDE_CONFIG_DIR");
  if (!configured.empty()) {
    std::string_view rest = configured;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view piece = trimSpaces(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (piece.empty()) continue;
      std::string path = expandTilde(piece, home);
      if (path.front() != '/') {
        std::string cwd = environment.currentDirectory();
        if (!cwd.empty()) path = (cwd.back() == '/' ? cwd : cwd + '/') + path;
      }
      add(path);
    }
    return roots;  // an explicit list replaces the defaults, even if empty
  }

  std::string xdg = trimmedVariable("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    std::string base = expandTilde(xdg, home);
    add((base.back() == '/' ? base : base + '/') + "claude");
  } else {
    add(home + "/.config/claude");
  }
  add(home + "/.claude");
  return roots;
}

Scanner::Scanner(const Environment& environment, ClaudePricing::Table& pricing,
                 std::unique_ptr<DirectoryWatcher> watcher)
    : environment_(environment), pricing_(pricing), listing_(environment, std::move(watcher)) {}

Result Scanner::scan(TimePoint now) {
  if (const Result* cached = cache_.fresh(now)) return *cached;
  Result result = scanUncached(now);
  cache_.store(result, now, kCacheLifetime);
  return result;
}

std::vector<std::string> Scanner::filesToScan(TimePoint now) {
  TimePoint since = LocalCalendar().addingDays(now, -kLookBackDays);
  std::vector<std::string> files;
  for (LogFile& file : listing_.list(now, since)) files.push_back(std::move(file.path));
  return files;
}

Result Scanner::scanUncached(TimePoint now, Breakdown* breakdown) {
  Ledger ledger(pricing_);
  TimePoint since = LocalCalendar().addingDays(now, -kLookBackDays);
  for (const std::string& file : filesToScan(now)) scanFile(file, since, ledger);
  UsageAggregator aggregator;
  ledger.book(aggregator, now, breakdown);
  return aggregator.summary(now);
}

std::vector<std::string> Scanner::configuredRoots() const {
  return claudeConfigRoots(environment_);
}

void Scanner::scanFile(const std::string& path, TimePoint since, Ledger& ledger) {
  std::optional<MappedFile> mapped = MappedFile::open(path);
  if (!mapped) return;
  forEachMarkedLine(
      mapped->bytes(),
      [&](std::string_view line) {
        std::optional<UsageLine> parsed = parseUsageLine(line);
        if (parsed && parsed->at >= since) ledger.add(*parsed);
      },
      [&](std::size_t offset, std::size_t length) { mapped->release(offset, length); });
  releaseLargeParseBuffers();
}

namespace {

// The scanner of the process, set once by main and never destroyed.
Scanner* installed = nullptr;

}  // namespace

void install(Scanner& scanner) { installed = &scanner; }

Result scan(TimePoint now) {
  if (installed == nullptr) return Result{};
  return installed->scan(now);
}

}  // namespace kestrov::ClaudeLogScanner
