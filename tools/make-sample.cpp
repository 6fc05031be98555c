// kestrov-make-sample --out DIR --now UNIXSECONDS
//
// Writes a small, realistic sample setup for the demo, all relative to the
// given instant so that the figures land in today and this week:
//   DIR/claude/.credentials.json   Claude Code's OAuth login (mode 0600); the
//                                  access token expires two minutes after
//                                  --now so the refresh runs against
//                                  kestrov-fake-vendor, whose default refresh
//                                  token is the one written here
//   DIR/claude/projects/-home-user-sample/<session>.jsonl
//                                  one conversation log spread over the last
//                                  days, with the quirks of real logs
//   DIR/opencode/opencode.db       OpenCode's message table, 14 days of rows
// Point CLAUDE_CONFIG_DIR at DIR/claude and XDG_DATA_HOME at DIR.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
// Keys in the order the real programs write them.
using json = nlohmann::ordered_json;

// Must match kestrov-fake-vendor's default.
constexpr const char* kRefreshToken = "kestrov-sample-refresh-0";
constexpr const char* kAccessToken = "kestrov-sample-access-0";

// Prints the message with the program's prefix to stderr and exits with status 1. Every
// unrecoverable error goes through here, so no caller handles a failure itself, and files already
// written stay in place.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "kestrov-make-sample: " << message << "\n";
  std::exit(1);
}

// Deterministic identifiers: splitmix64 over a running counter and a salt.
std::uint64_t mix(std::uint64_t x) {
  // A pure function of its input: the same counter value always gives the same 64 bits, so runs
  // with the same --now write the same identifiers.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A single counter backs both uuid and token, and each call advances it. Every identifier
// therefore depends on the order of all earlier calls, and moving one call changes every
// identifier after it.
class Ids {
 public:
  std::string uuid() {
    // Each call feeds two consecutive inputs to mix. On the first call n_ becomes 1, so a = mix(2)
    // and b = mix(3).
    std::uint64_t a = mix(++n_ * 2), b = mix(n_ * 2 + 1);
    char text[40];
    // The third group is a fixed 4 followed by 12 bits of a. The fourth ORs 0x8000 with 14 bits of
    // b, which sets the top two bits to 10. The last group is the low 48 bits of b. The 36
    // characters and the terminator fit in the 40-byte buffer.
    std::snprintf(text, sizeof text,
                  "%08" PRIx64 "-%04" PRIx64 "-4%03" PRIx64 "-%04" PRIx64 "-%012" PRIx64, a >> 32,
                  (a >> 16) & 0xffff, a & 0xfff, 0x8000 | (b >> 48 & 0x3fff),
                  static_cast<std::uint64_t>(b & 0xffffffffffffULL));
    return text;
  }
  // "msg_01" / "req_011C" / "toolu_01" style: prefix and base-62 characters.
  std::string token(const std::string& prefix, int length) {
    static const char kAlphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out = prefix;
    // Each digit is x % 62, and x is then divided by 62. That drains x quickly, so at i = 9, 19
    // and so on it is mixed again. A 22-character token is remixed twice.
    std::uint64_t x = mix(++n_ + 0x5a17);
    for (int i = 0; i < length; ++i) {
      if (i % 10 == 9) x = mix(x);
      out += kAlphabet[x % 62];
      x /= 62;
    }
    return out;
  }

 private:
  // Starts at 0 and is pre-incremented, so the first value used is 1.
  std::uint64_t n_ = 0;
};

// "2026-03-14T09:26:53.589Z".
std::string isoMillis(double seconds) {
  // Both the whole seconds and the milliseconds are truncated rather than rounded, so millis stays
  // within 0..999 and never carries into the seconds field.
  auto whole = static_cast<time_t>(seconds);
  int millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000);
  tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

// Truncates and rewrites the whole file. The loop continues after partial writes, and any write
// returning zero or less ends the program.
void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + path.string());
  // The mode given to open is also reduced by the umask; fchmod sets it exactly.
  fchmod(fd, mode);  // also for a file that existed with other permissions
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) fail("cannot write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Times are in milliseconds, truncated from the fractional seconds. With now = 1000000000.5, nowMs
// is 1000000000500, the Claude token expires at 1000000120500, and the MCP token expires one day
// after nowMs. The file holds tokens, hence mode 0600.
void writeCredentials(const fs::path& claude, double now) {
  auto nowMs = static_cast<std::int64_t>(now * 1000);
  json document = {
      {"claudeAiOauth",
       {{"accessToken", kAccessToken},
        {"refreshToken", kRefreshToken},
        {"expiresAt", nowMs + 120 * 1000},
        {"scopes", {"user:inference", "user:profile", "user:sessions:claude_code"}},
        {"subscriptionType", "max"},
        {"rateLimitTier", "default_claude_max_5x"}}},
      {"mcpOAuth",
       {{"notes|aHR0cDovL2xvY2FsaG9zdDo1MDUwMC9jYWxsYmFjaw",
         {{"serverName", "notes"},
          {"serverUrl", "https://mcp.example.test/mcp"},
          {"accessToken", "sample-mcp-access"},
          {"refreshToken", "sample-mcp-refresh"},
          {"expiresAt", nowMs + 86400 * 1000},
          {"clientId", "sample-mcp-client"}}}}},
  };
  writeFile(claude / ".credentials.json", document.dump(), 0600);
}

// The four token counts are copied unchanged into the usage of every streamed line of the turn. A
// turn with blocks = 3 therefore repeats the same usage three times under one message id.
struct Turn {
  double hoursAgo;
  const char* model;
  int input, output, cacheWrite, cacheRead;
  int blocks;  // streamed content blocks: lines sharing one message id
};

// Builds the whole log in memory, writes it once, and returns the number of lines, including the
// summary. Each line's parentUuid is the uuid of the line before it, so the file forms one chain.
int writeLogs(const fs::path& claude, double now, Ids& ids) {
  fs::path project = claude / "projects" / "-home-user-sample";
  fs::create_directories(project);
  const std::string session = ids.uuid();
  const std::string cwd = "/home/user/sample";
  // The turns run newest first, so timestamps decrease through the file while the parent chain
  // follows file order. 230 hours is about 9.6 days ago.
  const Turn turns[] = {
      {0.2, "claude-sonnet-4-5-20250929", 6, 412, 2148, 31877, 2},
      {0.9, "claude-sonnet-4-5-20250929", 4, 1290, 0, 35120, 1},
      {2.5, "claude-opus-4-1-20250805", 12, 868, 5230, 18004, 3},
      {26, "claude-haiku-4-5-20251001", 310, 95, 0, 0, 1},
      {30, "claude-sonnet-4-5-20250929", 8, 2210, 9120, 44210, 1},
      {75, "claude-opus-4-1-20250805", 10, 640, 1200, 22310, 2},
      {120, "claude-sonnet-4-5-20250929", 5, 180, 0, 12880, 1},
      {230, "claude-sonnet-4-5-20250929", 7, 520, 3100, 9100, 1},  // beyond the week
  };
  std::string text;
  std::string parent = ids.uuid();
  int lines = 0;
  // Sets parent to the new line's uuid, so every envelope must be emitted, and in the order it was
  // made. The timestamp offset uses the count of lines emitted so far. With lines = 3, 1167 % 1000
  // = 167, which adds 0.167 s.
  auto envelope = [&](const char* type, double at) {
    json line = {
        {"parentUuid", parent},   {"isSidechain", false},
        {"userType", "external"}, {"cwd", cwd},
        {"sessionId", session},   {"version", "2.1.140"},
        {"gitBranch", "main"},    {"type", type},
        {"uuid", ids.uuid()},     {"timestamp", isoMillis(at + 0.001 * (lines * 389 % 1000))}};
    parent = line["uuid"];
    return line;
  };
  // Writes one JSON object per line. The count includes every line, the summary too.
  auto emit = [&](const json& line) {
    text += line.dump() + "\n";
    ++lines;
  };
  for (const Turn& turn : turns) {
    double at = now - turn.hoursAgo * 3600;
    // The prompt is stamped four seconds before the turn's replies.
    json user = envelope("user", at - 4);
    user["message"] = {{"role", "user"}, {"content", "Run the parser tests and fix what fails."}};
    emit(user);
    // One message id and one request id per turn, shared by all of its streamed blocks.
    std::string messageId = ids.token("msg_01", 22), requestId = ids.token("req_011C", 16);
    for (int block = 0; block < turn.blocks; ++block) {
      // Only the final block carries the tool_use content and the "tool_use" stop reason. Earlier
      // blocks hold text and a null stop_reason.
      bool last = block + 1 == turn.blocks;
      json usage = {
          {"input_tokens", turn.input},
          {"cache_creation_input_tokens", turn.cacheWrite},
          {"cache_read_input_tokens", turn.cacheRead},
          {"cache_creation",
           {{"ephemeral_5m_input_tokens", 0}, {"ephemeral_1h_input_tokens", turn.cacheWrite}}},
          {"output_tokens", turn.output},
          {"service_tier", "standard"},
          {"server_tool_use", {{"web_search_requests", 0}, {"web_fetch_requests", 0}}}};
      json content = last ? json::array({{{"type", "tool_use"},
                                          {"id", ids.token("toolu_01", 22)},
                                          {"name", "Bash"},
                                          {"input", {{"command", "make test"}}}}})
                          : json::array({{{"type", "text"}, {"text", "Running the tests."}}});
      // The blocks are 0.4 s apart: for three blocks, at, at + 0.4 and at + 0.8, each plus the
      // envelope's offset.
      json line = envelope("assistant", at + block * 0.4);
      line["requestId"] = requestId;
      line["message"] = {
          {"id", messageId},          {"type", "message"},
          {"role", "assistant"},      {"model", turn.model},
          {"content", content},       {"stop_reason", last ? json("tool_use") : json(nullptr)},
          {"stop_sequence", nullptr}, {"usage", usage}};
      emit(line);
    }
  }
  // A summary line, as Claude Code writes between sessions. (Lines of the
  // "<synthetic>" model are left out: they are priced as an unknown model,
  // whose one-time warning would only distract in a demo.)
  emit({{"type", "summary"},
        {"summary", "Parser edge cases for empty input"},
        {"leafUuid", parent}});
  // The file is named after the session uuid, which is also the sessionId on every line.
  writeFile(project / (session + ".jsonl"), text, 0644);
  std::cout << "wrote " << (project / (session + ".jsonl")).string() << " (" << lines
            << " lines)\n";
  return lines;
}

// Owns one prepared statement and finalizes it on destruction. Copying is deleted so the handle is
// finalized only once. Finalizing a null handle does nothing in SQLite.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(handle); }
};

// sqlite3_exec runs every statement in the string in turn. The error text is allocated by SQLite,
// so it is copied and freed before fail exits.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    fail("sqlite: " + message);
  }
}

// The old database is removed first because the plain CREATE TABLE statements would fail on
// existing tables. All inserts run inside the transaction begun at the end of the schema batch.
void writeOpenCode(const fs::path& dir, double now, Ids& ids) {
  fs::create_directories(dir);
  fs::path path = dir / "opencode.db";
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    fail("cannot create " + path.string());
  }
  exec(db,
       "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT NOT NULL);"
       "CREATE TABLE message ("
       "  id TEXT PRIMARY KEY,"
       "  session_id TEXT NOT NULL REFERENCES session(id) ON DELETE CASCADE,"
       "  time_created INTEGER NOT NULL,"
       "  time_updated INTEGER NOT NULL,"
       "  data TEXT NOT NULL);"
       "CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, "
       "id);"
       "BEGIN;");
  // The session row is inserted before any message, so every message's session_id names an
  // existing session.
  const std::string session = ids.token("ses_", 26);
  {
    // The inner scope finalizes this statement before the message insert is prepared.
    Statement insert;
    sqlite3_prepare_v2(db, "INSERT INTO session (id, title) VALUES (?, 'Sample session')", -1,
                       &insert.handle, nullptr);
    sqlite3_bind_text(insert.handle, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert.handle);
  }
  // Prepared once. add resets and rebinds it for each row.
  Statement insert;
  sqlite3_prepare_v2(db,
                     "INSERT INTO message (id, session_id, time_created, time_updated, data) "
                     "VALUES (?, ?, ?, ?, ?)",
                     -1, &insert.handle, nullptr);
  int rows = 0;
  // SQLITE_TRANSIENT makes SQLite copy the bound text, which is needed because id and text are
  // locals gone after the call. time_updated is 17 s after creation, and a step that does not
  // finish with SQLITE_DONE ends the program.
  auto add = [&](std::int64_t createdMs, const json& data) {
    std::string id = ids.token("msg_", 26);
    std::string text = data.dump();
    sqlite3_reset(insert.handle);
    sqlite3_bind_text(insert.handle, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.handle, 2, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 3, createdMs);
    sqlite3_bind_int64(insert.handle, 4, createdMs + 17000);
    sqlite3_bind_text(insert.handle, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert.handle) != SQLITE_DONE)
      fail("sqlite: " + std::string(sqlite3_errmsg(db)));
    ++rows;
  };
  // Rows cycle through these pairs by i % 4. For example, i = 5 uses "opencode" with
  // "claude-sonnet-4-5".
  const char* hosted[][2] = {{"opencode-go", "kimi-k2.5"},
                             {"opencode", "claude-sonnet-4-5"},
                             {"opencode-go", "glm-4.6"},
                             {"opencode", "gpt-5"}};
  // This id is never inserted as a row; every assistant row below names it as parent.
  std::string parentId = ids.token("msg_", 26);
  for (int i = 0; i < 26; ++i) {
    // Spread over 14 days, two rows on most days, a little after midnight
    // steps so that each day gets some.
    double hoursAgo = i * 12.7 + 0.3;
    auto created = static_cast<std::int64_t>((now - hoursAgo * 3600) * 1000);
    const char* provider = hosted[i % 4][0];
    const char* model = hosted[i % 4][1];
    // A user row comes every third i (0, 3, … 24), nine in all, two seconds before its reply.
    if (i % 3 == 0) {
      add(created - 2000, {{"role", "user"},
                           {"time", {{"created", created - 2000}}},
                           {"agent", "build"},
                           {"model", {{"providerID", provider}, {"modelID", model}}}});
    }
    // The counts grow linearly with i. At i = 0 they are 400 input, 250 output, 40 reasoning and
    // 18000 cache read, for a total of 18690. Cache writes of 1200 appear only when i % 5 == 0.
    int input = 400 + 37 * i, output = 250 + 19 * i, reasoning = 40 + 3 * i;
    int cacheRead = 18000 + 911 * i;
    json tokens = {{"input", input},
                   {"output", output},
                   {"reasoning", reasoning},
                   {"cache", {{"read", cacheRead}, {"write", i % 5 == 0 ? 1200 : 0}}}};
    // Six rows lack total (i = 3, 7, … 23). Where total is present, it leaves out cache writes.
    if (i % 4 != 3) tokens["total"] = input + output + reasoning + cacheRead;  // older rows lack it
    add(created, {{"role", "assistant"},
                  {"time", {{"created", created}, {"completed", created + 17000}}},
                  {"parentID", parentId},
                  {"modelID", model},
                  {"providerID", provider},
                  {"mode", "build"},
                  {"agent", "build"},
                  {"path", {{"cwd", "/home/user/sample"}, {"root", "/home/user/sample"}}},
                  {"cost", 0.0013 * (i % 7 + 1) + 0.000123 * i},
                  {"tokens", tokens},
                  {"finish", "stop"}});
  }
  // Rows of a provider that OpenCode does not host, which the widget leaves out.
  for (int i = 0; i < 5; ++i) {
    // These rows are 1.5, 21.5, 41.5, 61.5 and 81.5 hours ago, giving 40 message rows overall.
    auto created = static_cast<std::int64_t>((now - (i * 20 + 1.5) * 3600) * 1000);
    add(created, {{"role", "assistant"},
                  {"time", {{"created", created}, {"completed", created + 9000}}},
                  {"parentID", parentId},
                  {"modelID", "claude-sonnet-4-5-20250929"},
                  {"providerID", "anthropic"},
                  {"mode", "build"},
                  {"agent", "build"},
                  {"path", {{"cwd", "/home/user/sample"}, {"root", "/home/user/sample"}}},
                  {"cost", 0.021 + 0.004 * i},
                  {"tokens",
                   {{"total", 24000},
                    {"input", 900},
                    {"output", 600},
                    {"reasoning", 0},
                    {"cache", {{"read", 22500}, {"write", 0}}}}},
                  {"finish", "stop"}});
  }
  // The statement is finalized before sqlite3_close, which refuses to close while statements
  // remain. Clearing the handle turns the destructor's finalize into a no-op.
  exec(db, "COMMIT;");
  sqlite3_finalize(insert.handle);
  insert.handle = nullptr;
  sqlite3_close(db);
  std::cout << "wrote " << path.string() << " (" << rows << " message rows)\n";
}

}  // namespace

// Options come in pairs. A flag with no value after it fails, even a valid one, and a repeated
// option overrides the earlier one. --now accepts fractions but rejects trailing characters and
// negative values.
int main(int argc, char** argv) {
  std::string out;
  double now = -1;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) fail("usage: kestrov-make-sample --out DIR --now UNIXSECONDS");
    if (option == "--out") {
      out = argv[++i];
    } else if (option == "--now") {
      char* end = nullptr;
      now = std::strtod(argv[++i], &end);
      if (*end != '\0' || now < 0) fail("--now takes seconds since 1970");
    } else {
      fail("unknown option " + option);
    }
  }
  // now starts at -1, so a negative value here means --now was never given.
  if (out.empty() || now < 0) fail("usage: kestrov-make-sample --out DIR --now UNIXSECONDS");

  fs::path claude = fs::path(out) / "claude";
  std::error_code error;
  // The error_code overload routes failure through fail instead of an exception. A directory that
  // already exists is not an error.
  fs::create_directories(claude, error);
  if (error) fail("cannot create " + claude.string());
  // One Ids instance serves all writers, so the counter runs on from the logs into the database.
  Ids ids;
  writeCredentials(claude, now);
  std::cout << "wrote " << (claude / ".credentials.json").string()
            << " (access token expires two minutes after --now)\n";
  writeLogs(claude, now, ids);
  writeOpenCode(fs::path(out) / "opencode", now, ids);
  return 0;
}
