#include "usage/ClaudeLogScanner.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_set>

#include "common/InternetDateTime.hpp"
#include "common/Paths.hpp"
#include "common/Whitespace.hpp"
#include "platform/DirectoryWalker.hpp"
#include "platform/LocalCalendar.hpp"
#include "platform/PositionalFile.hpp"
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

// Files are read in chunks of this size into one buffer kept from file to
// file; a buffer grown past it by one long line is given back after the file.
// A quarter of the second-level cache: the bytes copied in are still there
// when the search and the parser read them.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;

}  // namespace

LinesRead readMarkedLines(const PositionalFile& file, std::uint64_t from, std::uint64_t to,
                          std::vector<char>& buffer,
                          const std::function<void(std::string_view, bool)>& onLine) {
  LinesRead read{from, from, false};
  if (buffer.size() < kReadChunk) buffer.resize(kReadChunk);
  std::size_t held = 0;         // bytes of an unfinished line at the buffer's start
  std::uint64_t offset = from;  // the file offset just past the bytes in the buffer
  bool cut = false;
  if (to > from) file.adviseSequential(from);
  while (offset < to) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - held, to - offset));
    PositionalFile::Read got = file.read(offset, buffer.data() + held, want);
    offset += got.bytes;
    read.end = offset;
    const std::size_t filled = held + got.bytes;
    // The bytes held hold no line feed: only the new ones can end a line.
    std::size_t lastFeed = findLastByte(std::string_view(buffer.data() + held, got.bytes), '\n');
    if (lastFeed != std::string_view::npos) {
      lastFeed += held;
      forEachMarkedLine(std::string_view(buffer.data(), lastFeed),
                        [&](std::string_view line) { onLine(line, true); });
      held = filled - lastFeed - 1;
      read.completeEnd = offset - held;
      std::memmove(buffer.data(), buffer.data() + lastFeed + 1, held);
    } else {
      held = filled;
    }
    if (got.error || got.bytes < want) {
      cut = true;
      break;
    }
  }
  read.whole = !cut;
  std::string_view tail(buffer.data(), held);
  if (findUsageMarker(tail) != std::string_view::npos) onLine(tail, false);
  if (buffer.size() > kReadChunk) std::vector<char>(kReadChunk).swap(buffer);
  return read;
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

void appendRecord(RecordSet& records, ModelNames& models, const UsageLine& line) {
  LineRecord record;
  record.hasId = line.id.has_value();
  if (record.hasId) record.id = messageIdOf(*line.id);
  record.at = line.at;
  record.call = {line.call.counts, models.number(line.call.model), line.call.fast};
  record.firstAdvisor = static_cast<std::uint32_t>(records.advisors.size());
  std::size_t advisors = std::min<std::size_t>(line.advisors.size(), UINT16_MAX);
  record.advisorCount = static_cast<std::uint16_t>(advisors);
  for (std::size_t i = 0; i < advisors; ++i) {
    const Call& advisor = line.advisors[i];
    records.advisors.push_back({advisor.counts, models.number(advisor.model), advisor.fast});
  }
  records.lines.push_back(record);
}

Ledger::Ledger(ClaudePricing::Table& pricing)
    : pricing_(pricing), models_(ownModels_), since_(TimePoint::min()) {}

Ledger::Ledger(ClaudePricing::Table& pricing, ModelNames& models, TimePoint since)
    : pricing_(pricing), models_(models), since_(since) {}

void Ledger::add(const UsageLine& line) { appendRecord(own_, models_, line); }

void Ledger::include(const RecordSet& records) { included_.push_back(&records); }

namespace {

// A line with its set, which holds its advisor calls.
struct LineOf {
  const LineRecord* line;
  const RecordSet* set;
};

int compareCounts(const TokenCounts& a, const TokenCounts& b) {
  auto key = [](const TokenCounts& c) {
    return std::tie(c.input, c.cacheRead, c.cacheWrite5m, c.cacheWrite1h);
  };
  return key(a) < key(b) ? -1 : key(b) < key(a) ? 1 : 0;
}

int compareCalls(const CallRecord& a, const CallRecord& b, const ModelNames& models) {
  if (int order = compareCounts(a.counts, b.counts)) return order;
  if (a.counts.output != b.counts.output) return a.counts.output < b.counts.output ? -1 : 1;
  if (a.fast != b.fast) return a.fast ? 1 : -1;
  if (a.model == b.model) return 0;
  int names = models.name(a.model).compare(models.name(b.model));
  return names < 0 ? -1 : names > 0 ? 1 : 0;
}

// Whether `candidate` is the better line of one message than `best`.
// Streamed replies repeat the usage on every content block, with a small
// placeholder output count on all but the last in older versions: the most
// output wins, then the largest sum. The rest of the content only settles
// ties, the same way whichever line came first.
bool better(const LineOf& candidate, const LineOf& best, const ModelNames& models) {
  const TokenCounts& c = candidate.line->call.counts;
  const TokenCounts& b = best.line->call.counts;
  if (c.output != b.output) return c.output > b.output;
  if (c.total() != b.total()) return c.total() > b.total();
  if (int order = compareCalls(candidate.line->call, best.line->call, models)) return order > 0;
  if (candidate.line->advisorCount != best.line->advisorCount) {
    return candidate.line->advisorCount > best.line->advisorCount;
  }
  for (std::uint16_t i = 0; i < candidate.line->advisorCount; ++i) {
    int order = compareCalls(candidate.set->advisors[candidate.line->firstAdvisor + i],
                             best.set->advisors[best.line->firstAdvisor + i], models);
    if (order != 0) return order > 0;
  }
  return false;  // the same call: either books the same
}

// How far ahead of the current record the ledger fetches what it will need:
// the id table is far larger than the caches and an id's slot is anywhere in
// it, so that fetching it early overlaps the waits for memory.
constexpr std::size_t kAhead = 16;

// Entry numbers (index + 1) keyed by message id, in a flat table at most
// half full, found by probing from the id's hash (already well mixed). A slot
// holds 32 more bits of the hash to pass over most other ids at once; the
// whole id is compared on the entry. Small slots keep more of it cached.
class IdTable {
 public:
  explicit IdTable(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }
  void prefetch(const MessageId& id) const {
    __builtin_prefetch(&slots_[static_cast<std::size_t>(id.low) & mask_]);
  }
  // The entry number of `id`, 0 when the id is new: the caller then stores
  // the number of its new entry there. `idOf(number)` is an entry's id.
  template <class IdOf>
  std::uint32_t& find(const MessageId& id, const IdOf& idOf) {
    const auto tag = static_cast<std::uint32_t>(id.high);
    std::size_t at = static_cast<std::size_t>(id.low) & mask_;
    while (slots_[at].entry != 0 && (slots_[at].tag != tag || !(idOf(slots_[at].entry) == id))) {
      at = (at + 1) & mask_;
    }
    slots_[at].tag = tag;
    return slots_[at].entry;
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;  // 0 for a free slot
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The cost of `call` made at `at`; 0 for a model without a price.
double costOf(const CallRecord& call, TimePoint at, ModelNames& models,
              ClaudePricing::Table& pricing) {
  const ClaudePricing::PriceMatch& price = models.price(call.model, pricing);
  return price.row ? ClaudePricing::callCost(*price.row, call.counts, at, call.fast) : 0.0;
}

// Picks the messages of `set`'s lines stamped at or after `since` into
// `messages`: one per id, with its best line, earliest time and that line's
// cost at that time, in the order of first lines. With `fromLine`, the
// messages already hold the pick of the lines before it, and only the lines
// from there on are picked on top. Returns the earliest time of the lines
// picked now.
TimePoint pickMessages(const RecordSet& set, TimePoint since, ModelNames& models,
                       ClaudePricing::Table& pricing, std::vector<SetMessage>& messages,
                       std::size_t fromLine = 0) {
  if (fromLine == 0) messages.clear();
  TimePoint oldest = TimePoint::max();
  IdTable table(messages.size() + set.lines.size() - fromLine);
  auto idOfMessage = [&](std::uint32_t entry) -> const MessageId& {
    return messages[entry - 1].id;
  };
  const std::size_t before = messages.size();
  for (std::size_t index = 0; index < before; ++index) {
    if (messages[index].hasId) {
      table.find(messages[index].id, idOfMessage) = static_cast<std::uint32_t>(index + 1);
    }
  }
  std::vector<std::uint32_t> changed;  // earlier messages that a new line changed
  for (std::size_t index = fromLine; index < set.lines.size(); ++index) {
    const LineRecord& line = set.lines[index];
    if (line.at < since) continue;
    oldest = std::min(oldest, line.at);
    const auto number = static_cast<std::uint32_t>(index);
    if (!line.hasId) {
      messages.push_back({line.id, line.at, 0, number, false});
      continue;
    }
    std::uint32_t& entry = table.find(line.id, idOfMessage);
    if (entry == 0) {
      entry = static_cast<std::uint32_t>(messages.size() + 1);
      messages.push_back({line.id, line.at, 0, number, true});
      continue;
    }
    SetMessage& known = messages[entry - 1];
    if (entry - 1 < before) changed.push_back(entry - 1);
    known.earliest = std::min(known.earliest, line.at);
    if (better({&line, &set}, {&set.lines[known.line], &set}, models)) known.line = number;
  }
  auto price = [&](SetMessage& message) {
    message.cost = costOf(set.lines[message.line].call, message.earliest, models, pricing);
  };
  for (std::uint32_t index : changed) price(messages[index]);
  for (std::size_t index = before; index < messages.size(); ++index) price(messages[index]);
  return oldest;
}

// Brings the messages kept with `set` up to date for `since`: picks the
// lines appended since the last pick on top of it while it holds for
// `since`, else all lines again.
void keepMessages(RecordSet& set, TimePoint since, ModelNames& models,
                  ClaudePricing::Table& pricing) {
  if (set.messagesCurrentSince(since)) return;
  if (set.messagesValidSince(since) && set.messagesLines < set.lines.size()) {
    TimePoint oldest = pickMessages(set, since, models, pricing, set.messages, set.messagesLines);
    set.messagesOldest = std::min(set.messagesOldest, oldest);
  } else {
    set.messagesOldest = pickMessages(set, since, models, pricing, set.messages);
  }
  set.messagesSince = since;
  set.messagesLines = set.lines.size();
  set.hasMessages = true;
}

}  // namespace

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

void Ledger::book(UsageAggregator& aggregator, TimePoint now, Breakdown* breakdown) {
  // One entry per message, in the order of its first line: the same lines
  // in the same order always sum in the same order.
  struct Entry {
    LineOf best;
    TimePoint earliest;
    MessageId id;
    const SetMessage* message;  // the set's message of the best line
  };
  std::vector<const RecordSet*> sets{&own_};
  sets.insert(sets.end(), included_.begin(), included_.end());
  // Each set's messages, as kept with it or else picked now. Picking the
  // best line within each set first and then across sets picks one as good
  // as picking across all lines at once (better() orders lines the same
  // whichever came first, and lines it cannot tell apart book the same),
  // and each message still comes at its first line.
  std::deque<std::vector<SetMessage>> picked;  // never moved: messagesOf points into it
  std::vector<const std::vector<SetMessage>*> messagesOf;
  messagesOf.reserve(sets.size());
  std::size_t messageCount = 0;
  for (const RecordSet* set : sets) {
    if (set->messagesCurrentSince(since_)) {
      messagesOf.push_back(&set->messages);
    } else {
      pickMessages(*set, since_, models_, pricing_, picked.emplace_back());
      messagesOf.push_back(&picked.back());
    }
    messageCount += messagesOf.back()->size();
  }
  std::vector<Entry> entries;
  entries.reserve(messageCount);
  IdTable table(messageCount);
  auto idOfEntry = [&](std::uint32_t entry) -> const MessageId& { return entries[entry - 1].id; };
  for (std::size_t which = 0; which < sets.size(); ++which) {
    const RecordSet* set = sets[which];
    const std::vector<SetMessage>& messages = *messagesOf[which];
    // Sets are small and each is elsewhere in memory: fetch the next ones'
    // first messages early too.
    for (std::size_t next = which + 1; next < std::min(sets.size(), which + 3); ++next) {
      if (!messagesOf[next]->empty()) __builtin_prefetch(messagesOf[next]->data());
    }
    const std::size_t count = messages.size();
    for (std::size_t index = 0; index < count; ++index) {
      if (index + kAhead < count) table.prefetch(messages[index + kAhead].id);
      const SetMessage& message = messages[index];
      LineOf candidate{&set->lines[message.line], set};
      if (!message.hasId) {
        entries.push_back({candidate, message.earliest, message.id, &message});
        continue;
      }
      std::uint32_t& entry = table.find(message.id, idOfEntry);
      if (entry == 0) {
        entry = static_cast<std::uint32_t>(entries.size() + 1);
        entries.push_back({candidate, message.earliest, message.id, &message});
        continue;
      }
      Entry& known = entries[entry - 1];
      known.earliest = std::min(known.earliest, message.earliest);
      if (better(candidate, known.best, models_)) {
        known.best = candidate;
        known.message = &message;
      }
    }
  }

  LocalCalendar calendar;
  const TimePoint today = calendar.startOfDay(now);
  const TimePoint tomorrow = calendar.startOfDayOffset(now, 1);
  const TimePoint weekStart = calendar.startOfDayOffset(now, -6);
  FiguresByModel todayFigures, weekFigures;

  auto bookCall = [&](const CallRecord& call, TimePoint at, double cost) {
    aggregator.add(at, cost, call.counts.total());
    if (breakdown == nullptr || at >= tomorrow || at < weekStart) return;
    const ClaudePricing::PriceMatch& price = models_.price(call.model, pricing_);
    weekFigures.add(price, call.counts, cost);
    if (at >= today) todayFigures.add(price, call.counts, cost);
  };
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Entry& entry = entries[index];
    if (index + kAhead < entries.size()) __builtin_prefetch(entries[index + kAhead].best.line);
    const LineRecord& line = *entry.best.line;
    // The cost picked with the line holds unless another file has an
    // earlier line of the message.
    bookCall(line.call, entry.earliest,
             entry.earliest == entry.message->earliest
                 ? entry.message->cost
                 : costOf(line.call, entry.earliest, models_, pricing_));
    for (std::uint16_t i = 0; i < line.advisorCount; ++i) {
      const CallRecord& advisor = entry.best.set->advisors[line.firstAdvisor + i];
      bookCall(advisor, entry.earliest, costOf(advisor, entry.earliest, models_, pricing_));
    }
  }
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

namespace {

// The fingerprint of a file's bytes before `offset`: a hash of its first 64
// bytes and of the last 64 before the offset (fewer near the start), read
// back from the file. A log rewritten rather than appended to changes one or
// the other. 0 when unreadable.
constexpr std::size_t kFingerprintBytes = 64;

std::uint64_t fingerprintBefore(const PositionalFile& file, std::uint64_t offset) {
  char bytes[2 * kFingerprintBytes];
  auto head = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kFingerprintBytes));
  std::uint64_t start = offset > kFingerprintBytes ? offset - kFingerprintBytes : 0;
  auto length = static_cast<std::size_t>(offset - start);
  PositionalFile::Read first = file.read(0, bytes, head);
  PositionalFile::Read last = file.read(start, bytes + head, length);
  if (first.error || first.bytes != head || last.error || last.bytes != length) return 0;
  return messageIdOf(std::string_view(bytes, head + length)).low;
}

// Records older than the look-back are dropped from a file's state once the
// window has moved this far past them; until then the ledger skips them.
constexpr Seconds kPruneStep{3600};

}  // namespace

bool Scanner::refresh(const LogFile& file, TimePoint since, FileState& state) {
  const bool sameFile = state.size >= 0 && state.device == file.device &&
                        state.inode == file.inode && since >= state.since;
  if (sameFile && state.size == file.size && state.modified == file.modified) {
    if (since - state.since >= kPruneStep) {
      state.lines.dropBefore(since);
      state.tail.dropBefore(since);
      state.since = since;
    }
    return true;
  }
  PositionalFile opened = PositionalFile::open(file.path);
  if (!opened.isOpen()) return false;
  const PositionalFile::Status& status = opened.status();
  // Only a file that is still the same one, no shorter, and still holds the
  // bytes last read before the offset (a rewrite of the same length would
  // not) is read on from there.
  const bool grown = sameFile && status.device == state.device && status.inode == state.inode &&
                     status.size >= static_cast<std::uint64_t>(state.size) &&
                     status.size >= state.offset &&
                     fingerprintBefore(opened, state.offset) == state.fingerprint;
  std::uint64_t from = 0;
  state.tail.clear();
  if (grown) {
    from = state.offset;
  } else {
    state.lines.clear();
  }
  LinesRead read =
      readMarkedLines(opened, from, status.size, buffer_, [&](std::string_view line, bool whole) {
        std::optional<UsageLine> parsed = parseUsageLine(line);
        if (parsed && parsed->at >= since) {
          appendRecord(whole ? state.lines : state.tail, models_, *parsed);
        }
      });
  releaseLargeParseBuffers();
  bytesRead_ += read.end - from;
  state.device = status.device;
  state.inode = status.inode;
  state.modified = status.modified;
  // A file cut short while it was read is read whole next time.
  state.size = read.whole ? static_cast<std::int64_t>(status.size) : -1;
  state.offset = read.completeEnd;
  state.fingerprint = fingerprintBefore(opened, read.completeEnd);
  state.since = since;
  return true;
}

Result Scanner::scanUncached(TimePoint now, Breakdown* breakdown) {
  TimePoint since = LocalCalendar().addingDays(now, -kLookBackDays);
  std::vector<LogFile> files = listing_.list(now, since);
  ++generation_;
  Ledger ledger(pricing_, models_, since);
  for (const LogFile& file : files) {
    auto [found, fresh] = files_.try_emplace(file.path);
    FileState& state = found->second;
    if (!refresh(file, since, state)) {
      files_.erase(found);
      continue;
    }
    state.generation = generation_;
    keepMessages(state.lines, since, models_, pricing_);
    ledger.include(state.lines);
    if (!state.tail.lines.empty()) {
      keepMessages(state.tail, since, models_, pricing_);
      ledger.include(state.tail);
    }
  }
  // Files gone, unreadable or out of the look-back take their records along.
  std::erase_if(files_, [&](const auto& entry) { return entry.second.generation != generation_; });
  UsageAggregator aggregator;
  ledger.book(aggregator, now, breakdown);
  return aggregator.summary(now);
}

std::vector<std::string> Scanner::configuredRoots() const {
  return claudeConfigRoots(environment_);
}

namespace {

// The read buffer of each thread's scans, kept from file to file.
thread_local std::vector<char> readBuffer;

}  // namespace

void Scanner::scanFile(const std::string& path, TimePoint since, Ledger& ledger) {
  // Opening refuses at once what is no longer a regular file (a FIFO put in
  // the log's place since the listing); a file cut short while it is read
  // just ends early.
  PositionalFile file = PositionalFile::open(path);
  if (!file.isOpen()) return;
  readMarkedLines(file, 0, file.status().size, readBuffer, [&](std::string_view line, bool) {
    std::optional<UsageLine> parsed = parseUsageLine(line);
    if (parsed && parsed->at >= since) ledger.add(*parsed);
  });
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
