#include "usage/ClaudeLogScanner.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/InternetDateTime.hpp"
#include "common/Paths.hpp"
#include "usage/UsageAggregator.hpp"
#include "common/Whitespace.hpp"
#include "platform/DirectoryWalker.hpp"
#include "platform/LocalCalendar.hpp"
#include "platform/MappedFile.hpp"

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

// Saturating sum of the four counts of one message.
std::int64_t tokenSum(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  return saturatingAdd(saturatingAdd(saturatingAdd(a, b), c), d);
}

}  // namespace

std::optional<TimePoint> parseTimestamp(std::string_view text) {
  auto parsed = parseInternetDateTime(text, FractionalSeconds::Required);
  if (!parsed) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2261); instants it
  // cannot hold are treated as unreadable rather than wrapped.
  constexpr std::int64_t kLimit = 9'000'000'000;
  if (parsed->seconds < -kLimit || parsed->seconds > kLimit) return std::nullopt;
  auto since = std::chrono::seconds(parsed->seconds) + std::chrono::nanoseconds(parsed->nanoseconds);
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

// The reusable parser and the padded copy of the line being parsed.
struct Scanner::LineParser {
  ondemand::parser parser;
  std::vector<char> buffer;
};

Scanner::Scanner(const Environment& environment, ClaudePricing::Table& pricing)
    : environment_(environment), pricing_(pricing), parser_(std::make_shared<LineParser>()) {}

Result Scanner::scan(TimePoint now) {
  if (const Result* cached = cache_.fresh(now)) return *cached;
  Result result = scanUncached(now);
  cache_.store(result, now, kCacheLifetime);
  return result;
}

Result Scanner::scanUncached(TimePoint now) {
  UsageAggregator aggregator;
  SeenIds seen;
  LocalCalendar calendar;
  TimePoint since = calendar.addingDays(now, -kLookBackDays);
  for (const std::string& root : configuredRoots()) {
    std::string projects = root;
    if (projects.empty() || projects.back() != '/') projects += '/';
    projects += "projects";
    for (const std::string& file : jsonlFiles(projects, since)) {
      scanFile(file, since, aggregator, seen);
    }
  }
  return aggregator.summary(now);
}

std::vector<std::string> Scanner::configuredRoots() const {
  std::string home = environment_.homeDirectory();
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
    auto value = environment_.variable(name);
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
        std::string cwd = environment_.currentDirectory();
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

std::vector<std::string> Scanner::jsonlFiles(const std::string& directory,
                                             TimePoint modifiedAfter) const {
  auto isJsonl = [](std::string_view name) {
    constexpr std::string_view kExtension = ".jsonl";
    // "x.jsonl" has the extension; ".jsonl" alone is a hidden name and is
    // already skipped by the walk.
    return name.size() > kExtension.size() &&
           name.substr(name.size() - kExtension.size()) == kExtension;
  };
  std::vector<std::string> files;
  for (WalkedFile& file : walkFiles(directory, isJsonl)) {
    if (!file.isRegular) continue;
    if (file.modified && *file.modified < modifiedAfter) continue;
    files.push_back(std::move(file.path));
  }
  return files;
}

void Scanner::scanFile(const std::string& path, TimePoint since, UsageAggregator& aggregator,
                       SeenIds& seen) {
  std::optional<MappedFile> mapped = MappedFile::open(path);
  if (!mapped) return;
  std::string_view bytes = mapped->bytes();
  LineParser& state = *parser_;

  auto bookLine = [&](std::string_view line) {
    // simdjson reads up to SIMDJSON_PADDING bytes past the end of its input.
    std::size_t needed = line.size() + simdjson::SIMDJSON_PADDING;
    if (state.buffer.size() < needed)
      state.buffer.resize(std::max(needed, state.buffer.size() * 2));
    std::memcpy(state.buffer.data(), line.data(), line.size());
    std::memset(state.buffer.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);

    ondemand::document doc;
    if (state.parser.iterate(state.buffer.data(), line.size(), state.buffer.size()).get(doc))
      return;
    ondemand::object top;
    if (doc.get_object().get(top)) return;

    std::optional<TimePoint> timestamp;
    bool hasUsage = false;
    std::optional<std::string_view> id;
    std::optional<std::string_view> model;
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0;

    // One pass over the members in document order; only the members read
    // below are interpreted, the rest are skipped over. Walking every member
    // also proves the line's brackets balance, so a line cut short (a log
    // still being written) is rejected even when the members read are whole.
    for (auto topField : top) {
      ondemand::field field;
      std::string_view key;
      if (std::move(topField).get(field) || field.unescaped_key().get(key)) return;
      if (key == "timestamp") {
        std::string_view text;
        timestamp = field.value().get_string().get(text) == simdjson::SUCCESS ? parseTimestamp(text)
                                                                              : std::nullopt;
      } else if (key == "message") {
        hasUsage = false;
        id.reset();
        model.reset();
        input = output = cacheWrite = cacheRead = 0;
        ondemand::object message;
        if (field.value().get_object().get(message)) continue;
        for (auto messageField : message) {
          ondemand::field member;
          std::string_view name;
          if (std::move(messageField).get(member) || member.unescaped_key().get(name)) return;
          if (name == "id") {
            std::string_view text;
            id = member.value().get_string().get(text) == simdjson::SUCCESS
                     ? std::optional<std::string_view>(text)
                     : std::nullopt;
          } else if (name == "model") {
            std::string_view text;
            model = member.value().get_string().get(text) == simdjson::SUCCESS
                        ? std::optional<std::string_view>(text)
                        : std::nullopt;
          } else if (name == "usage") {
            ondemand::object usage;
            hasUsage = member.value().get_object().get(usage) == simdjson::SUCCESS;
            input = output = cacheWrite = cacheRead = 0;
            if (!hasUsage) continue;
            for (auto usageField : usage) {
              ondemand::field count;
              std::string_view countName;
              if (std::move(usageField).get(count) || count.unescaped_key().get(countName)) return;
              if (countName == "input_tokens") {
                input = readCount(count.value());
              } else if (countName == "output_tokens") {
                output = readCount(count.value());
              } else if (countName == "cache_creation_input_tokens") {
                cacheWrite = readCount(count.value());
              } else if (countName == "cache_read_input_tokens") {
                cacheRead = readCount(count.value());
              }
            }
          }
        }
      }
    }
    // Anything after the top-level object makes the line invalid JSON.
    const char* trailing = nullptr;
    if (doc.current_location().get(trailing) == simdjson::SUCCESS) return;

    if (!timestamp || *timestamp < since || !hasUsage) return;
    if (id && !seen.emplace(*id).second) return;

    std::string_view modelName =
        model && *model != "<synthetic>" ? *model : std::string_view("unknown");
    std::optional<ModelRate> rate = pricing_.rate(modelName);
    double cost = ClaudePricing::messageCost(rate, input, output, cacheWrite, cacheRead);
    aggregator.add(*timestamp, cost, tokenSum(input, output, cacheWrite, cacheRead));
  };

  // Search the file for the marker and cut out only the lines that hold it:
  // bytes of other lines are looked at once, by the search. The search runs
  // in windows so that pages behind it can be handed back as it goes.
  const std::size_t size = bytes.size();
  std::size_t cursor = 0;      // start of the first line not yet booked
  std::size_t searchFrom = 0;  // markers starting before this are handled
  std::size_t released = 0;
  while (searchFrom < size) {
    std::size_t windowEnd = size - searchFrom > kReleaseStep ? searchFrom + kReleaseStep : size;
    std::size_t hit = findUsageMarker(bytes.substr(0, windowEnd), searchFrom);
    if (hit == std::string_view::npos) {
      // A marker may straddle the window's end: look again from just before.
      searchFrom = windowEnd == size ? size : windowEnd - (kUsageMarker.size() - 1);
    } else {
      std::size_t lineStart = cursor;
      if (hit > cursor) {
        // memrchr stops at the nearest line feed: only this line is read.
        const void* newline = ::memrchr(bytes.data() + cursor, '\n', hit - cursor);
        if (newline != nullptr) {
          lineStart =
              static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data()) + 1;
        }
      }
      const void* newline = std::memchr(bytes.data() + hit, '\n', size - hit);
      std::size_t lineEnd =
          newline != nullptr
              ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data())
              : size;
      bookLine(bytes.substr(lineStart, lineEnd - lineStart));
      cursor = searchFrom = lineEnd + 1;
    }
    if (searchFrom < size && searchFrom - released >= kReleaseStep) {
      mapped->release(released, searchFrom - released);
      released = searchFrom;
    }
  }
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
