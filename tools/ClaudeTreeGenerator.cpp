// Writes a realistic Claude Code "projects" tree and, independently of the
// program's scanner, the figures a correct scan must report for it.
//
// Shape (per GB): a few thousand session files over 21 local days, user
// tool-result lines about three quarters of the bytes (median ~3 KB, a few
// multi-MB ones), assistant lines with usage about a quarter (1-4 KB each),
// streamed groups of 1-3 lines per message id (half of them with the small
// placeholder output counts of older versions on all but the last line),
// resumed sessions and subagent transcripts that repeat message ids of other
// files, current models (fast mode, long prompts, a price change, a model
// priced by its family), cache writes by lifetime in the current, the older
// nested-only and partial forms, advisor iterations, and the odd lines a
// real log holds: summaries, <synthetic> replies, malformed and unfinished
// lines, lines without fractional seconds or with an offset, a usage object
// written with a space. Hidden entries, a notes.JSONL and a stale file hold
// lines that must not count.
//
// The expected figures use only the C library's local time (localtime_r,
// mktime) and their own copy of the price table: each message id once, at its
// line with the most output tokens (then the largest token sum), on the day
// of its earliest line.
#include "ClaudeTreeGenerator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace kestrov::tools {
namespace {

namespace fs = std::filesystem;

// The rules the expected figures follow; a stored tree of another format is
// made again.
constexpr int kTreeFormat = 2;

// splitmix64: small, fast, and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t salt)
      : state_(salt * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }
  // Log-normal around `median` with spread `sigma`.
  double logNormal(double median, double sigma) {
    double u1 = unit() + 1e-12, u2 = unit();
    double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    return median * std::exp(sigma * normal);
  }
  std::string hex(int n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += kDigits[next() & 15];
    return s;
  }
  std::string uuid() {
    return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
  }
  std::string base62(int n) {
    static constexpr char kDigits[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < n; ++i) s += kDigits[next() % 62];
    return s;
  }

 private:
  std::uint64_t state_;
};

// --- the independent oracle -------------------------------------------------

// Prices per million tokens: input, output, 5-minute and 1-hour cache
// writes, cache reads. Written out here from the vendor's list prices, apart
// from the program's own table.
struct Rate {
  double input, output, write5m, write1h, read;
};

enum class Priced { Sonnet45, Opus41, Haiku35, Opus46, Opus55, Sonnet55, Haiku55, Fable52, None };

struct Model {
  const char* name;
  Priced priced;
};

// The models of the generated sessions, repeated by how often they occur.
// "claude-sonnet-7" has no price of its own: it is priced as the newest
// Sonnet.
constexpr Model kModels[] = {
    {"claude-sonnet-4-5-20250929", Priced::Sonnet45},
    {"claude-opus-4-1-20250805", Priced::Opus41},
    {"claude-3-5-haiku-20241022", Priced::Haiku35},
    {"Claude-Opus-4", Priced::Opus41},
    {"claude-opus-4-6", Priced::Opus46},
    {"claude-opus-5-5", Priced::Opus55},
    {"claude-opus-5-5[1m]", Priced::Opus55},
    {"claude-sonnet-5-5", Priced::Sonnet55},
    {"claude-haiku-5-5", Priced::Haiku55},
    {"claude-fable-5-2", Priced::Fable52},
    {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", Priced::Sonnet45},
    {"claude-sonnet-7", Priced::Sonnet55},
};
constexpr std::size_t kModelCount = sizeof kModels / sizeof kModels[0];

// 2026-10-07T00:00:00Z: Sonnet 5.5 cache reads fall from $0.20 to $0.10.
constexpr std::int64_t kSonnet55ReadCutMs = 1'791'331'200'000;

struct Usage {
  std::int64_t input = 0, output = 0, write5m = 0, write1h = 0, read = 0;
  bool fast = false;
  std::int64_t writes() const { return write5m + write1h; }
  std::int64_t prompt() const { return input + writes() + read; }
  std::int64_t total() const { return prompt() + output; }
};

// The rate of a call at instant `ms`, with its long-prompt tier and fast
// multiplier applied.
Rate rateOf(Priced priced, const Usage& u, std::int64_t ms) {
  Rate r{0, 0, 0, 0, 0};
  double fast = 1;
  switch (priced) {
    case Priced::Sonnet45:
      r = u.prompt() > 200000 ? Rate{6, 22.5, 7.5, 12, 0.6} : Rate{3, 15, 3.75, 6, 0.3};
      break;
    case Priced::Opus41:
      r = {15, 75, 18.75, 30, 1.5};
      break;
    case Priced::Haiku35:
      r = {0.8, 4, 1, 1.6, 0.08};
      break;
    case Priced::Opus46:
      r = {5, 25, 6.25, 10, 0.5};
      fast = 6;
      break;
    case Priced::Opus55:
      r = {4, 20, 5, 8, 0.2};
      fast = 2;
      break;
    case Priced::Sonnet55:
      r = {2, 10, 2.5, 4, ms >= kSonnet55ReadCutMs ? 0.1 : 0.2};
      break;
    case Priced::Haiku55:
      r = u.prompt() > 100000 ? Rate{0.5, 2.5, 0.625, 1, 0.05} : Rate{0.1, 0.5, 0.125, 0.2, 0.01};
      break;
    case Priced::Fable52:
      r = {8, 40, 10, 16, 0.2};
      fast = 2;
      break;
    case Priced::None:
      break;
  }
  if (u.fast)
    r = {r.input * fast, r.output * fast, r.write5m * fast, r.write1h * fast, r.read * fast};
  return r;
}

double costOf(Priced priced, const Usage& u, std::int64_t ms) {
  Rate r = rateOf(priced, u, ms);
  auto term = [](std::int64_t n, double price) { return static_cast<double>(n) * price / 1e6; };
  return (((term(u.output, r.output) + term(u.input, r.input)) + term(u.write5m, r.write5m)) +
          term(u.write1h, r.write1h)) +
         term(u.read, r.read);
}

// One model call of a line: its usage and how it is priced.
struct Call {
  Usage usage;
  Priced priced = Priced::None;
};

// What a line books in a file that the scanner reads: its message's call and
// advisor calls at its instant, merged with the other lines of its id.
struct Candidate {
  std::int64_t ms = 0;
  Call call;
  std::vector<Call> advisors;
};

// The local calendar date of an instant as a day count, via localtime_r.
std::int64_t localDayOf(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  localtime_r(&t, &parts);
  struct tm noon {};
  noon.tm_year = parts.tm_year;
  noon.tm_mon = parts.tm_mon;
  noon.tm_mday = parts.tm_mday;
  noon.tm_hour = 12;
  return static_cast<std::int64_t>(timegm(&noon)) / 86400;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Local midnight `daysBack` days before now's day, and the same clock time as
// now `daysBack` days earlier, both via mktime.
std::int64_t localShift(std::int64_t now, int daysBack, bool toMidnight) {
  time_t t = static_cast<time_t>(now);
  struct tm parts {};
  localtime_r(&t, &parts);
  parts.tm_mday -= daysBack;
  if (toMidnight) parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  parts.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&parts));
}

std::string timestamp(std::int64_t ms, int offsetMinutes, bool fraction) {
  std::int64_t shifted = ms + offsetMinutes * 60'000LL;
  time_t seconds = static_cast<time_t>(floorDiv(shifted, 1000));
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string s(text, static_cast<std::size_t>(n));
  if (fraction) {
    std::snprintf(text, sizeof text, ".%03d",
                  static_cast<int>(shifted - floorDiv(shifted, 1000) * 1000));
    s += text;
  }
  if (offsetMinutes == 0) {
    s += 'Z';
  } else {
    int m = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(text, sizeof text, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    s += text;
  }
  return s;
}

// --- writing ----------------------------------------------------------------

// A line that, in a file the scanner reads, offers `candidate` for `id`
// (empty id: booked on its own).
struct Bookable {
  std::string id;
  Candidate candidate;
};

// A streamed message's first valid line, which copies in other files repeat
// byte for byte.
struct Copyable {
  std::string line;
  Bookable bookable;
};

class Generator {
 public:
  explicit Generator(const ClaudeTreeOptions& options)
      : options_(options), random_(options.variant), now_(options.now) {
    since_ = localShift(now_, 8, false);
    today_ = localDayOf(now_);
    filler_.reserve(1 << 20);
    static constexpr const char* kWords[] = {
        "the",    "parser", "returns", "an",    "error",  "when",  "input",  "is",
        "empty",  "fix",    "tests",   "build", "struct", "const", "return", "value",
        "vector", "int",    "for",     "if",    "else",   "file",  "line",   "read",
        "write",  "cache",  "token",   "usage", "model",  "scan",  "result", "ok"};
    while (filler_.size() < (1 << 20)) {
      filler_ += kWords[random_.next() % 32];
      filler_ += random_.chance(0.1) ? ". " : " ";
    }
  }

  ClaudeTreeExpected run();

 private:
  struct OpenFile {
    fs::path path;
    std::string buffer;
    int fd = -1;
    bool hidden = false;  // never read by a correct scanner, whatever its time
    std::int64_t lastMs = 0;
    std::vector<Bookable> bookables;
  };

  void open(OpenFile& file, const fs::path& path, bool hidden);
  void append(OpenFile& file, const std::string& line, const char* end = "\n");
  void flush(OpenFile& file);
  void close(OpenFile& file, std::optional<std::int64_t> mtimeMs = std::nullopt);
  void book(std::int64_t ms, const Call& call);
  void bookMessages();

  std::string text(std::size_t n) {
    std::size_t start = random_.next() % (filler_.size() - 4096);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
      std::size_t take = std::min(n - s.size(), filler_.size() - start);
      s.append(filler_, start, take);
      start = 0;
    }
    return s;
  }

  // Counts as Claude Code logs them. Most cache writes have the 1-hour
  // lifetime; now and then the prompt is long enough for a long-prompt tier.
  Usage usage(bool placeholder, bool fastCapable) {
    Usage u;
    u.input = random_.chance(0.1) ? random_.range(1000, 20000) : random_.range(1, 30);
    if (!random_.chance(0.5)) {
      std::int64_t writes = random_.range(100, 30000);
      u.write1h = random_.chance(0.8) ? writes : random_.range(0, writes);
      u.write5m = writes - u.write1h;
    }
    u.read = random_.range(0, random_.chance(0.1) ? 300000 : 90000);
    u.output = placeholder ? random_.range(1, 8) : random_.range(20, 4000);
    u.fast = fastCapable && random_.chance(0.2);
    return u;
  }

  // How the cache writes are written: the current form (top-level count and
  // its breakdown), the older nested-only form (0 at the top level), a
  // breakdown that accounts for only part of the writes (the rest are priced
  // as 5-minute writes), or no breakdown at all (all 5-minute writes).
  enum class WriteForm { Current, NestedOnly, Partial, TopOnly };

  WriteForm writeForm() {
    std::uint64_t pick = random_.next() % 20;
    return pick < 14   ? WriteForm::Current
           : pick < 17 ? WriteForm::NestedOnly
           : pick < 19 ? WriteForm::Partial
                       : WriteForm::TopOnly;
  }

  // The usage object of `u` written in `form`; `advisors` go into
  // usage.iterations beside an entry for the message itself.
  std::string usageJson(Usage& u, bool fractional, bool spaced, WriteForm form = WriteForm::Current,
                        const std::vector<std::pair<std::string, Usage>>& advisors = {}) {
    std::int64_t top = u.writes(), b5 = u.write5m, b1 = u.write1h;
    if (form == WriteForm::NestedOnly) top = 0;
    if (form == WriteForm::Partial && u.write5m > 0) b5 = u.write5m / 2;  // the rest unaccounted
    if (form == WriteForm::TopOnly) {
      // Without a breakdown every write is a 5-minute write.
      u.write5m = u.writes();
      u.write1h = 0;
    }
    std::string input = std::to_string(u.input) + (fractional ? ".75" : "");
    std::string text = std::string(spaced ? "\"usage\": {" : "\"usage\":{") +
                       "\"input_tokens\":" + input +
                       ",\"cache_creation_input_tokens\":" + std::to_string(top) +
                       ",\"cache_read_input_tokens\":" + std::to_string(u.read);
    if (form != WriteForm::TopOnly) {
      text += ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":" + std::to_string(b5) +
              ",\"ephemeral_1h_input_tokens\":" + std::to_string(b1) + "}";
    }
    text += ",\"output_tokens\":" + std::to_string(u.output) +
            ",\"service_tier\":\"standard\",\"server_tool_use\":{\"web_search_requests\":0,"
            "\"web_fetch_requests\":0}";
    if (u.fast) text += ",\"speed\":\"fast\"";
    if (!advisors.empty()) {
      text += ",\"iterations\":[{\"type\":\"message\",\"input_tokens\":" + std::to_string(u.input) +
              ",\"output_tokens\":" + std::to_string(u.output) + "},7,\"advisor_message\"";
      for (const auto& [model, a] : advisors) {
        text += ",{\"type\":\"advisor_message\",\"model\":\"" + model +
                "\",\"input_tokens\":" + std::to_string(a.input) +
                ",\"cache_read_input_tokens\":" + std::to_string(a.read) +
                ",\"cache_creation_input_tokens\":" + std::to_string(a.write5m) +
                ",\"output_tokens\":" + std::to_string(a.output) + "}";
      }
      text += "]";
    }
    return text + "}";
  }

  // The common head of a line: everything up to "timestamp".
  std::string head(const char* type, bool sidechain) {
    return std::string("{\"parentUuid\":\"") + random_.uuid() +
           "\",\"isSidechain\":" + (sidechain ? "true" : "false") +
           ",\"userType\":\"external\",\"cwd\":\"" + cwd_ + "\",\"sessionId\":\"" + session_ +
           "\",\"version\":\"2.1.140\",\"gitBranch\":\"main\"," + "\"type\":\"" + type +
           "\",\"uuid\":\"" + random_.uuid() + "\"";
  }

  std::string assistantLine(const std::string& ts, const std::string& id, const char* model,
                            const std::string& usageText, std::size_t size, bool sidechain,
                            bool timestampLast) {
    std::string message =
        "\"message\":{" + (id.empty() ? std::string() : "\"id\":\"" + id + "\",") +
        "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" + model +
        "\",\"content\":[{\"type\":\"text\",\"text\":\"" + text(size) +
        "\"}],\"stop_reason\":\"tool_use\",\"stop_sequence\":null," + usageText + "}";
    std::string tsMember = "\"timestamp\":\"" + ts + "\"";
    std::string line = head("assistant", sidechain) + ",";
    if (timestampLast) {
      line += "\"requestId\":\"req_" + random_.base62(24) + "\"," + message + "," + tsMember + "}";
    } else {
      line += tsMember + ",\"requestId\":\"req_" + random_.base62(24) + "\"," + message + "}";
    }
    return line;
  }

  std::string userLine(const std::string& ts, std::size_t size, bool sidechain, bool rawUsage) {
    std::string body = text(size);
    std::string line = head("user", sidechain) + ",\"message\":{\"role\":\"user\",\"content\":[{" +
                       "\"tool_use_id\":\"toolu_" + random_.base62(24) +
                       "\",\"type\":\"tool_result\",\"content\":\"" + body +
                       "\",\"is_error\":false}]},\"timestamp\":\"" + ts + "\",\"toolUseResult\":";
    // Some tools return structured results; one that carries its own usage
    // object passes the quick filter but has no message usage.
    line += rawUsage ? "{\"usage\":{\"input_tokens\":99999,\"output_tokens\":99999}}}"
                     : "{\"stdout\":\"ok\",\"stderr\":\"\",\"interrupted\":false}}";
    return line;
  }

  void writeSession(OpenFile& file, std::int64_t startMs, std::uint64_t target, bool sidechain,
                    std::vector<Copyable>* replay);

  const ClaudeTreeOptions& options_;
  Random random_;
  std::int64_t now_;
  std::int64_t since_;
  std::int64_t today_;
  std::string filler_;
  std::string cwd_;
  std::string session_;
  std::map<std::string, std::vector<Candidate>> candidates_;
  std::vector<Copyable> copyPool_;  // first lines of recent groups, for resumed sessions
  std::uint64_t assistantBytes_ = 0;
  std::uint64_t toolBytes_ = 0;
  ClaudeTreeExpected expected_;
};

void Generator::open(OpenFile& file, const fs::path& path, bool hidden) {
  fs::create_directories(path.parent_path());
  file.path = path;
  file.hidden = hidden;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file.fd < 0) throw std::runtime_error("cannot write " + path.string());
  file.buffer.clear();
  file.bookables.clear();
  file.lastMs = 0;
  ++expected_.files;
}

void Generator::append(OpenFile& file, const std::string& line, const char* end) {
  file.buffer += line;
  file.buffer += end;
  expected_.bytesWritten += line.size() + std::strlen(end);
  if (file.buffer.size() >= (1u << 20)) flush(file);
}

void Generator::flush(OpenFile& file) {
  const char* data = file.buffer.data();
  std::size_t left = file.buffer.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd, data, left);
    if (n <= 0) throw std::runtime_error("cannot write " + file.path.string());
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  file.buffer.clear();
}

void Generator::book(std::int64_t ms, const Call& call) {
  std::int64_t day = localDayOf(floorDiv(ms, 1000));
  double cost = costOf(call.priced, call.usage, ms);
  std::int64_t tokens = call.usage.total();
  if (day == today_) {
    expected_.costToday += cost;
    expected_.tokensToday += tokens;
  }
  if (day <= today_ && day >= today_ - 6) {
    expected_.costThisWeek += cost;
    expected_.tokensThisWeek += tokens;
  }
}

// Each id once: the line with the most output tokens (then the largest
// token sum), on the day of the id's earliest line; advisor calls with it.
void Generator::bookMessages() {
  for (const auto& [id, lines] : candidates_) {
    const Candidate* best = &lines.front();
    std::int64_t earliest = lines.front().ms;
    for (const Candidate& c : lines) {
      earliest = std::min(earliest, c.ms);
      const Usage& a = c.call.usage;
      const Usage& b = best->call.usage;
      if (a.output > b.output || (a.output == b.output && a.total() > b.total())) best = &c;
    }
    book(earliest, best->call);
    for (const Call& advisor : best->advisors) book(earliest, advisor);
  }
}

void Generator::close(OpenFile& file, std::optional<std::int64_t> mtimeMs) {
  flush(file);
  std::int64_t mtime = mtimeMs.value_or(file.lastMs + random_.range(0, 5000));
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(floorDiv(mtime, 1000));
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>((mtime - floorDiv(mtime, 1000) * 1000) * 1'000'000);
  ::futimens(file.fd, times);
  ::close(file.fd);
  file.fd = -1;
  // The scanner opens a file only when it is visible and its time is not
  // before the look-back start; then every line of an id is a candidate.
  bool read = !file.hidden && mtime >= since_ * 1000;
  if (!read) return;
  for (const Bookable& b : file.bookables) {
    if (b.candidate.ms < since_ * 1000) continue;
    if (b.id.empty()) {
      book(b.candidate.ms, b.candidate.call);
      for (const Call& advisor : b.candidate.advisors) book(b.candidate.ms, advisor);
    } else {
      candidates_[b.id].push_back(b.candidate);
    }
  }
}

void Generator::writeSession(OpenFile& file, std::int64_t startMs, std::uint64_t target,
                             bool sidechain, std::vector<Copyable>* replay) {
  std::int64_t ms = startMs;
  std::uint64_t written = 0;
  auto put = [&](const std::string& line, const char* end = "\n") {
    append(file, line, end);
    written += line.size() + 1;
    file.lastMs = std::max(file.lastMs, ms);
  };
  auto tick = [&](std::int64_t lo, std::int64_t hi) { ms += random_.range(lo, hi); };

  // A resumed conversation starts with copies of earlier messages, written
  // with their original times.
  if (replay != nullptr) {
    for (const Copyable& c : *replay) {
      append(file, c.line);
      written += c.line.size() + 1;
      file.bookables.push_back(c.bookable);
    }
  }

  while (written < target) {
    tick(2000, 60000);
    put(head("user", sidechain) + ",\"message\":{\"role\":\"user\",\"content\":\"" +
        text(static_cast<std::size_t>(random_.range(100, 800))) + "\"},\"timestamp\":\"" +
        timestamp(ms, 0, true) + "\"}");

    // One assistant message, streamed as 1-3 lines sharing its id. Older
    // versions put a small placeholder output count on every line but the
    // last; newer ones repeat the final usage on each.
    const Model& model = kModels[random_.next() % kModelCount];
    bool fastCapable = model.priced == Priced::Opus46 || model.priced == Priced::Opus55 ||
                       model.priced == Priced::Fable52;
    std::string id = "msg_01" + random_.base62(22);
    int lines = static_cast<int>(random_.range(1, 3));
    bool placeholders = random_.chance(0.5);
    int offset = random_.chance(0.03) ? (random_.chance(0.5) ? 120 : -330) : 0;
    bool fractional = random_.chance(0.01);
    bool noId = random_.chance(0.01);
    if (noId) lines = 1;
    if (random_.chance(0.01)) {
      // A write cut short by a crash, then the message again in full.
      Usage cutUsage = usage(false, false);
      std::string cut = assistantLine(timestamp(ms, 0, true), id, model.name,
                                      usageJson(cutUsage, false, false), 600, sidechain, false);
      put(cut.substr(0, cut.find("\"usage\":{") + 40));
    }
    Usage final = usage(false, fastCapable);
    WriteForm form = writeForm();
    // Now and then the message consulted an advisor: a call of its own.
    std::vector<std::pair<std::string, Usage>> advisorUsage;
    std::vector<Call> advisorCalls;
    if (random_.chance(0.03)) {
      Usage a;
      a.input = random_.range(1, 5000);
      a.read = random_.range(0, 50000);
      a.write5m = random_.range(0, 3000);  // logged without a breakdown
      a.output = random_.range(10, 2000);
      advisorUsage.emplace_back("claude-opus-5-5", a);
      advisorCalls.push_back({a, Priced::Opus55});
    }
    for (int i = 0; i < lines; ++i) {
      tick(20, 900);
      Usage u = final;
      if (placeholders && i + 1 < lines) u.output = random_.range(1, 8);
      std::string usageText = usageJson(u, fractional && i == 0, false, form, advisorUsage);
      std::string line = assistantLine(
          timestamp(ms, offset, true), noId ? std::string() : id, model.name, usageText,
          static_cast<std::size_t>(random_.range(700, 3600)), sidechain, random_.chance(0.05));
      put(line, random_.chance(0.01) ? "\r\n" : "\n");
      assistantBytes_ += line.size();
      Bookable b{noId ? std::string() : id, {ms, {u, model.priced}, advisorCalls}};
      file.bookables.push_back(b);
      if (i == 0 && !noId) {
        if (copyPool_.size() >= 64) copyPool_.erase(copyPool_.begin());
        copyPool_.push_back({line, b});
      }
    }

    // Tool results: about three bytes for every assistant byte.
    while (toolBytes_ < 3 * assistantBytes_) {
      tick(500, 20000);
      std::size_t size = static_cast<std::size_t>(
          std::min(200000.0, std::max(120.0, random_.logNormal(3000, 1.0))));
      if (random_.chance(3e-5)) size = static_cast<std::size_t>(random_.range(2, 6)) << 20;
      std::string line = userLine(timestamp(ms, 0, true), size, sidechain, random_.chance(0.005));
      put(line);
      toolBytes_ += line.size();
    }

    // The odd lines of real logs; none of them books anything.
    if (random_.chance(0.02)) {
      put("{\"type\":\"summary\",\"summary\":\"" + text(60) + "\",\"leafUuid\":\"" +
          random_.uuid() + "\"}");
    }
    if (random_.chance(0.01)) {
      // Written with a space after the colon: passed over by the quick filter.
      Usage spaced = usage(false, false);
      put(assistantLine(timestamp(ms, 0, true), "msg_01" + random_.base62(22), model.name,
                        usageJson(spaced, false, true), 900, sidechain, false));
    }
    if (random_.chance(0.01)) {
      // No fractional seconds: the timestamp does not parse.
      Usage whole = usage(false, false);
      put(assistantLine(timestamp(ms, 0, false), "msg_01" + random_.base62(22), model.name,
                        usageJson(whole, false, false), 900, sidechain, false));
    }
    if (random_.chance(0.01)) put("not json \"usage\":{ at all");
    if (random_.chance(0.01)) put("");  // an empty line
    if (random_.chance(0.02)) {
      // A reply made without an API call: priced as "unknown", tokens count.
      tick(10, 100);
      Usage zero{};
      zero.output = random_.chance(0.5) ? 0 : 3;
      std::string synthId = "msg_01" + random_.base62(22);
      put(assistantLine(timestamp(ms, 0, true), synthId, "<synthetic>",
                        usageJson(zero, false, false), 60, sidechain, false));
      file.bookables.push_back({synthId, {ms, {zero, Priced::None}, {}}});
    }
    if (random_.chance(0.003)) {
      // A model the price table does not know: tokens count at no cost.
      tick(10, 100);
      Usage u = usage(false, false);
      std::string otherId = "msg_01" + random_.base62(22);
      put(assistantLine(timestamp(ms, 0, true), otherId, "gpt-4o", usageJson(u, false, false), 500,
                        sidechain, false));
      file.bookables.push_back({otherId, {ms, {u, Priced::None}, {}}});
    }
  }
}

ClaudeTreeExpected Generator::run() {
  const fs::path projects = fs::path(options_.out) / "projects";
  fs::create_directories(projects);
  expected_.bytes = options_.bytes;
  expected_.now = now_;
  expected_.variant = options_.variant;

  constexpr int kDays = 21;
  const double perFile = std::max(40000.0, static_cast<double>(options_.bytes) / 3000.0);
  const std::uint64_t perDay = options_.bytes / kDays;
  const int projectCount = static_cast<int>(random_.range(12, 30));
  OpenFile file;
  std::uint64_t sessions = 0;

  for (int daysBack = kDays - 1; daysBack >= 0; --daysBack) {
    std::int64_t dayStart = localShift(now_, daysBack, true);
    std::int64_t dayEnd = daysBack == 0 ? now_ - 1800 : localShift(now_, daysBack - 1, true);
    std::uint64_t dayGoal = expected_.bytesWritten + perDay;
    while (expected_.bytesWritten < dayGoal) {
      ++sessions;
      int project = static_cast<int>(random_.next() % static_cast<std::uint64_t>(projectCount));
      std::string projectDir = "-home-user-proj-" + std::to_string(project);
      cwd_ = "/home/user/proj-" + std::to_string(project);
      session_ = random_.uuid();
      std::int64_t startMs =
          (dayStart + random_.range(0, std::max<std::int64_t>(1, dayEnd - dayStart - 3600))) * 1000;
      auto target = static_cast<std::uint64_t>(
          std::min(40.0e6, std::max(8000.0, random_.logNormal(perFile * 0.6, 1.0))));

      // Now and then a session lands in a hidden folder (an archive the user
      // keeps, a trash folder): never counted.
      bool hidden = random_.chance(0.01) || sessions == 3;
      fs::path dir = projects / projectDir;
      if (hidden) dir = random_.chance(0.5) ? dir / ".archive" : projects / ".trash";
      open(file, dir / (session_ + ".jsonl"), hidden);

      std::vector<Copyable> replay;
      if (!copyPool_.empty() && random_.chance(0.15)) {
        int n = static_cast<int>(random_.range(2, 12));
        for (int i = 0; i < n; ++i) replay.push_back(copyPool_[random_.next() % copyPool_.size()]);
      }
      writeSession(file, startMs, target, false, replay.empty() ? nullptr : &replay);
      std::int64_t sessionEnd = file.lastMs;
      std::vector<Copyable> parentLines(
          copyPool_.end() - std::min<std::size_t>(copyPool_.size(), 4), copyPool_.end());
      if (daysBack == 0 && random_.chance(0.3)) {
        // A live session: its last line is still being written.
        Usage live = usage(false, false);
        std::string partial =
            assistantLine(timestamp(sessionEnd, 0, true), "msg_01x", "claude-opus-4",
                          usageJson(live, false, false), 500, false, false);
        append(file, partial.substr(0, partial.size() - 30), "");
      }
      close(file);

      // A subagent transcript: replays some of its parent's messages (same
      // ids, so counted once) and adds its own.
      if (!hidden && random_.chance(0.1)) {
        open(
            file,
            projects / projectDir / session_ / "subagents" / ("agent-" + random_.hex(8) + ".jsonl"),
            false);
        writeSession(file, sessionEnd - 600000, static_cast<std::uint64_t>(target / 4 + 4000), true,
                     &parentLines);
        close(file);
      }
    }
  }

  // Entries a correct scanner passes over, each holding recent messages.
  auto decoy = [&](const fs::path& path, bool hidden, std::optional<std::int64_t> mtime) {
    session_ = random_.uuid();
    open(file, path, hidden);
    writeSession(file, (now_ - 7200) * 1000, 20000, false, nullptr);
    close(file, mtime);
  };
  decoy(projects / "-home-user-proj-0" / "notes.JSONL", true, std::nullopt);
  decoy(projects / "-home-user-proj-0" / ".draft.jsonl", true, std::nullopt);
  decoy(projects / "-home-user-proj-0" / "session.jsonl.bak", true, std::nullopt);
  // Last modified nine days ago: not opened, though its lines are recent.
  decoy(projects / "-home-user-proj-1" / "stale.jsonl", true, (now_ - 9 * 86400) * 1000);
  // A directory whose name ends in .jsonl: not a file, but entered.
  decoy(projects / "-home-user-proj-2" / "odd.jsonl" / "inner.jsonl", false, std::nullopt);

  bookMessages();
  nlohmann::json doc = {{"format", kTreeFormat},
                        {"costToday", expected_.costToday},
                        {"costThisWeek", expected_.costThisWeek},
                        {"tokensToday", expected_.tokensToday},
                        {"tokensThisWeek", expected_.tokensThisWeek},
                        {"bytes", expected_.bytes},
                        {"now", expected_.now},
                        {"variant", expected_.variant},
                        {"bytesWritten", expected_.bytesWritten},
                        {"files", expected_.files},
                        {"timeZone", std::getenv("TZ") ? std::getenv("TZ") : ""}};
  std::ofstream(fs::path(options_.out) / "expected.json") << doc.dump(2) << "\n";
  return expected_;
}

}  // namespace

ClaudeTreeExpected makeClaudeTree(const ClaudeTreeOptions& options) {
  tzset();
  Generator generator(options);
  return generator.run();
}

std::optional<ClaudeTreeExpected> readClaudeTreeExpected(const std::string& out) {
  std::ifstream in(fs::path(out) / "expected.json");
  if (!in) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  // A tree written by an older generator follows older rules.
  if (!doc.is_object() || doc.value("format", 0) != kTreeFormat) return std::nullopt;
  try {
    ClaudeTreeExpected e;
    e.costToday = doc.at("costToday").get<double>();
    e.costThisWeek = doc.at("costThisWeek").get<double>();
    e.tokensToday = doc.at("tokensToday").get<std::int64_t>();
    e.tokensThisWeek = doc.at("tokensThisWeek").get<std::int64_t>();
    e.bytes = doc.at("bytes").get<std::uint64_t>();
    e.now = doc.at("now").get<std::int64_t>();
    e.variant = doc.at("variant").get<std::uint64_t>();
    e.bytesWritten = doc.at("bytesWritten").get<std::uint64_t>();
    e.files = doc.at("files").get<std::uint64_t>();
    return e;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrov::tools
