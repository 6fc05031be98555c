// The fault matrix: the real plug-in, started as the agent starts it, under
// faults of the agent, the start-up environment and the file system. Each row
// names the fault and the outcome, and checks that the process neither died
// nor hung, and that nothing it should keep was lost (replies, figures) or
// leaked (standard output, tokens). docs/RELIABILITY.md lists every row.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devagent/ChildProcess.hpp"
#include "devagent/DevAgent.hpp"
#include "platform/SqliteDatabase.hpp"
#include "support/TempDir.hpp"

namespace kestrov::devagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

const std::string kPrefix = "kestrov-ai-usage-plugin: ";

// Milliseconds since the epoch, for OpenCode rows made "now".
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FaultMatrixTest : public testing::Test {
 protected:
  test::TempDir dir;

  // The plug-in in the source tree with a private home and no data sources
  // but the ones a row sets up below `dir`.
  AgentOptions options() const {
    AgentOptions o;
    o.plugin = KESTROV_PLUGIN_PATH;
    o.workingDirectory = KESTROV_SOURCE_DIR;
    o.environment = {{"HOME", (dir.path() / "home").string()},
                     {"KESTROV_LOCALE", std::nullopt},
                     {"CLAUDE_CONFIG_DIR", (dir.path() / "claude").string()},
                     {"XDG_CONFIG_HOME", std::nullopt},
                     {"XDG_DATA_HOME", std::nullopt},
                     {"OPENCODE_DATA_DIR", (dir.path() / "opencode").string()},
                     {"KESTROV_AI_USAGE_OAUTH_BASE_URL", std::nullopt},
                     {"KESTROV_AI_USAGE_API_BASE_URL", std::nullopt},
                     {"TZ", "UTC"}};
    o.timeout = std::chrono::seconds(10);
    return o;
  }

  static json catalogEntry(const DevAgent& agent, const std::string& id) {
    for (const auto& entry : agent.catalog()) {
      if (entry.value("id", "") == id) return entry;
    }
    ADD_FAILURE() << "no " << id << " in the catalog";
    return json::object();
  }

  // The OpenCode widget's value from a fresh plug-in, and how it ended.
  std::pair<json, PluginExit> readOpenCode() {
    DevAgent agent(options());
    agent.acceptHello();
    agent.sendReady();
    json value = agent.request(makeReadRequest(catalogEntry(agent, "ai-usage.opencode")));
    return {value["payload"]["value"], agent.finish()};
  }
};

// ---- The agent misbehaves -------------------------------------------------

TEST_F(FaultMatrixTest, AgentFaultsEndTheConversationCleanly) {
  struct Row {
    const char* fault;
    std::function<void(DevAgent&)> act;  // after provider_ready
    const char* standardError;           // the whole of it
  };
  const std::string oversized(std::size_t{16} << 20 | 1, 'x');
  const Row rows[] = {
      {"the agent closes mid-line",
       [](DevAgent& a) {
         a.sendRaw(R"({"id":"r1","type":"re)");
         a.closeConnection();
       },
       ""},
      {"a line holding a NUL byte",
       [](DevAgent& a) { a.sendRaw(std::string(R"({"id":"r1","type":"read"})") + '\0' + "\n"); },
       ""},
      {"a line of 16 MiB and one byte without a line feed",
       [&](DevAgent& a) { a.sendRaw(oversized); },
       "kestrov-ai-usage-plugin: agent sent a line longer than 16777216 bytes\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    DevAgent agent(options());
    agent.acceptHello();
    agent.sendReady();
    row.act(agent);
    // The plug-in ends on its own, with no reply to a broken line.
    if (agent.connectionDescriptor() >= 0) {
      EXPECT_EQ(agent.readLine(), std::nullopt);
    }
    PluginExit exit = agent.finish();
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, row.standardError);
  }
}

TEST_F(FaultMatrixTest, AnUnusableTimestampInTheAnswerIsReplacedNotRefused) {
  DevAgent agent(options());
  agent.acceptHello();
  agent.sendRaw(R"({"id":"a","type":"provider_ready","ts":1e400,"replyTo":null,"payload":null})"
                "\n");
  json reply = agent.request(makeEnvelope("ping"));
  EXPECT_EQ(reply["type"], "error") << "served: the unknown type is answered";
  PluginExit exit = agent.finish();
  EXPECT_TRUE(exit.clean()) << exit.describe();
  EXPECT_EQ(exit.standardError, "");
}

TEST_F(FaultMatrixTest, TwentyThousandPipelinedRequestsGetEveryReplyInOrder) {
  constexpr int kRequests = 20000;
  DevAgent agent(options());
  agent.acceptHello();
  agent.sendReady();
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += R"({"id":"q)" + std::to_string(i) +
             R"(","type":"ping"})"
             "\n";
  }
  // Written beside the reader: the plug-in's replies would fill the socket
  // long before the requests are all out.
  std::thread writer([&] { agent.sendRaw(burst); });
  int inOrder = 0;
  for (int i = 0; i < kRequests; ++i) {
    std::optional<std::string> line = agent.readLine();
    if (!line) break;
    json reply = json::parse(*line);
    if (reply["replyTo"] == "q" + std::to_string(i) && reply["type"] == "error") ++inOrder;
  }
  writer.join();
  EXPECT_EQ(inOrder, kRequests);
  PluginExit exit = agent.finish();
  EXPECT_TRUE(exit.clean()) << exit.describe();
  EXPECT_EQ(exit.standardError, "");
}

TEST_F(FaultMatrixTest, APeerThatStopsReadingHoldsThePlugInWithoutGrowingIt) {
  DevAgent agent(options());
  agent.acceptHello();
  agent.sendReady();
  int fd = agent.connectionDescriptor();
  ASSERT_GE(fd, 0);
  // Requests until the socket takes no more: by then the plug-in's replies
  // have filled the agent's side and it waits in a write of its own.
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const std::string request = R"({"id":"q","type":"ping"})"
                              "\n";
  std::size_t sent = 0;
  for (;;) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    sent += static_cast<std::size_t>(n);
    ASSERT_LT(sent, std::size_t{64} << 20) << "the plug-in never stopped reading";
  }
  ASSERT_EQ(errno, EAGAIN);
  std::ifstream status("/proc/" + std::to_string(agent.pluginPid()) + "/status");
  std::string line;
  long rssKb = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::stol(line.substr(6));
  }
  EXPECT_GT(rssKb, 0);
  EXPECT_LT(rssKb, 200 * 1024) << "a stalled reader must not make the plug-in grow";
  // The agent gives up: the plug-in's pending writes fail and it ends.
  PluginExit exit = agent.finish();
  EXPECT_FALSE(exit.timedOut) << exit.describe();
  EXPECT_EQ(exit.status.exitStatus, 0) << exit.describe();
  EXPECT_EQ(exit.standardOutput, "");
}

TEST_F(FaultMatrixTest, StopSignalsWhileIdleEndThePlugIn) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    DevAgent agent(options());
    agent.acceptHello();
    agent.sendReady();
    agent.request(makeEnvelope("ping"));  // served, then idle in a read
    ASSERT_EQ(::kill(agent.pluginPid(), signal), 0);
    // Ending closes the socket: the agent sees the end of the stream.
    EXPECT_EQ(agent.readLine(), std::nullopt);
    PluginExit exit = agent.finish();
    EXPECT_FALSE(exit.timedOut) << exit.describe();
    EXPECT_TRUE(exit.status.signal == signal || exit.status.exitStatus == 0) << exit.describe();
    EXPECT_EQ(exit.standardOutput, "");
  }
}

// ---- Start-up ---------------------------------------------------------------

TEST_F(FaultMatrixTest, StartUpFaultsGiveOneLineAndStatusOne) {
  dir.write("cwd/locales/en@x=.json", "{}");
  struct Row {
    const char* fault;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string line;
  };
  const std::string longPath = "/tmp/" + std::string(195, 's');
  const std::string badLocale =
      "KESTROV_LOCALE may hold only letters, digits, '_' and '-' (a language such as de or pt_BR)";
  const Row rows[] = {
      {"a 200-byte socket path",
       {{"KESTROV_SOCKET", longPath}},
       "socket path longer than 107 bytes: " + longPath},
      {"a locale name with ICU keywords", {{"KESTROV_LOCALE", "en@x="}}, badLocale},
      {"a locale name with an empty keyword", {{"KESTROV_LOCALE", "de@calendar="}}, badLocale},
      {"a locale name that climbs out of locales/",
       {{"KESTROV_LOCALE", "../locales/en"}},
       badLocale},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    AgentOptions o = options();
    for (const auto& variable : row.environment) o.environment.push_back(variable);
    DevAgent agent(o);
    PluginExit exit = agent.finish();
    EXPECT_EQ(exit.status.exitStatus, 1) << exit.describe();
    EXPECT_EQ(exit.standardError, kPrefix + row.line + "\n");
    EXPECT_EQ(exit.standardOutput, "");
  }
}

TEST_F(FaultMatrixTest, AHomeThatDoesNotExistStillServesBothWidgets) {
  AgentOptions o = options();
  o.environment.push_back({"HOME", (dir.path() / "no" / "such" / "home").string()});
  o.environment.push_back({"CLAUDE_CONFIG_DIR", std::nullopt});
  o.environment.push_back({"OPENCODE_DATA_DIR", std::nullopt});
  DevAgent agent(o);
  agent.acceptHello();
  agent.sendReady();
  for (const json& reply : agent.readAllWidgets()) {
    EXPECT_EQ(reply["type"], "value");
    EXPECT_EQ(reply["payload"]["value"]["state"], "unknown");
  }
  PluginExit exit = agent.finish();
  EXPECT_TRUE(exit.clean()) << exit.describe();
  EXPECT_EQ(exit.standardError, "");
}

TEST_F(FaultMatrixTest, AStandardErrorThatIsAClosedPipeDoesNotKillThePlugIn) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);  // nobody will ever read what the plug-in logs
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    if (::chdir(KESTROV_SOURCE_DIR) != 0) ::_exit(100);
    ::unsetenv("KESTROV_SOCKET");  // so the first thing it does is log a line
    ::unsetenv("KESTROV_LOCALE");
    ::execl(KESTROV_PLUGIN_PATH, KESTROV_PLUGIN_PATH, static_cast<char*>(nullptr));
    ::_exit(101);
  }
  ::close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// ---- The file system --------------------------------------------------------

// An OpenCode database in WAL mode with the `message` table.
void makeOpenCodeDatabase(const fs::path& path, const std::vector<std::string>& rows) {
  auto db = SqliteDatabase::openReadWrite(path.string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute(
      "PRAGMA journal_mode=WAL; CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, "
      "time_created INTEGER, time_updated INTEGER, data TEXT);"));
  int id = 0;
  for (const std::string& data : rows) {
    auto statement = db->prepare("INSERT INTO message VALUES (?, 's', ?, ?, ?)");
    ASSERT_TRUE(statement);
    statement->bindText(1, "m" + std::to_string(id++));
    statement->bindInt64(2, nowMs());
    statement->bindInt64(3, nowMs());
    statement->bindText(4, data);
    ASSERT_EQ(statement->step(), SqliteStatement::Step::Done);
  }
}

const std::string kMessage =
    R"({"role":"assistant","providerID":"opencode","cost":0.25,"tokens":{"total":1000}})";

TEST_F(FaultMatrixTest, OpenCodeFilesThatAreNotDatabasesNeitherHangNorLie) {
  struct Row {
    const char* fault;
    std::function<void(const fs::path& data)> make;
    std::optional<double> cost;  // nullopt: the widget says "unknown"
  };
  const Row rows[] = {
      {"a FIFO named opencode.db",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "opencode.db").c_str(), 0600), 0); },
       std::nullopt},
      {"a zero-byte opencode.db", [](const fs::path& d) { std::ofstream(d / "opencode.db"); },
       std::nullopt},
      {"a directory named opencode.db",
       [](const fs::path& d) { fs::create_directories(d / "opencode.db"); }, std::nullopt},
      {"a file of garbage named opencode.db",
       [](const fs::path& d) { std::ofstream(d / "opencode.db") << std::string(8192, '\x5a'); },
       std::nullopt},
      {"a FIFO beside a good database",
       [](const fs::path& d) {
         makeOpenCodeDatabase(d / "opencode.db", {kMessage});
         ASSERT_EQ(::mkfifo((d / "opencode-fifo.db").c_str(), 0600), 0);
       },
       0.25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    fs::remove_all(dir.path() / "opencode");
    fs::create_directories(dir.path() / "opencode");
    row.make(dir.path() / "opencode");
    auto [value, exit] = readOpenCode();
    if (row.cost) {
      EXPECT_EQ(value["state"], "ok") << value.dump();
      EXPECT_DOUBLE_EQ(value.value("value", -1.0), *row.cost) << value.dump();
    } else {
      EXPECT_EQ(value["state"], "unknown") << value.dump();
    }
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, "");
  }
}

// One Claude Code log line of now with 1,000 tokens in all.
std::string logLine(const std::string& id) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&now));
  return std::string(R"({"type":"assistant","timestamp":")") + stamp + R"(","message":{"id":")" +
         id +
         R"(","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":100,)"
         R"("cache_creation_input_tokens":200,"cache_read_input_tokens":300,"output_tokens":400}}})"
         "\n";
}

// The local figures by the report program, which reads the logs with the
// plug-in's own scanner and the same environment rules.
json reportFigures(const AgentOptions& options) {
  ChildProcess::Options child;
  child.executable = fs::path(KESTROV_PLUGIN_PATH).parent_path() / "kestrov-ai-usage-report";
  child.workingDirectory = options.workingDirectory;
  child.environment = options.environment;
  ChildProcess process(child);
  std::optional<ProcessStatus> status = process.waitFor(std::chrono::seconds(10));
  if (!status) {
    ADD_FAILURE() << "the report did not end within 10 s";
    process.stop(std::chrono::milliseconds(100));
    return json();
  }
  process.finishOutput(std::chrono::seconds(5));
  EXPECT_EQ(status->exitStatus, 0) << status->describe();
  return json::parse(process.standardOutput(), nullptr, false);
}

TEST_F(FaultMatrixTest, OddEntriesAmongTheLogsAreSkippedAndTheRestCounted) {
  const fs::path projects = dir.path() / "claude" / "projects";
  dir.write("claude/projects/p/good.jsonl", logLine("msg_1"));
  struct Row {
    const char* fault;
    std::function<void()> make;
    std::int64_t tokens;  // today's tokens with the good log
  };
  const bool root = ::geteuid() == 0;
  const Row rows[] = {
      {"a directory symlink loop",
       [&] { fs::create_directory_symlink(projects, projects / "p" / "loop"); }, 1000},
      {"a file symlink that points at itself",
       [&] { fs::create_symlink(projects / "p" / "self.jsonl", projects / "p" / "self.jsonl"); },
       1000},
      {"a directory named y.jsonl holding a log",
       [&] { dir.write("claude/projects/p/y.jsonl/inner.jsonl", logLine("msg_2")); }, 2000},
      {"a FIFO named like a log",
       [&] { ASSERT_EQ(::mkfifo((projects / "p" / "fifo.jsonl").c_str(), 0600), 0); }, 1000},
      {"an unreadable directory beside the log",
       [&] {
         dir.write("claude/projects/closed/hidden.jsonl", logLine("msg_3"));
         fs::permissions(projects / "closed", fs::perms::none);
       },
       // The superuser reads it anyway.
       root ? 2000 : 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    row.make();
    json figures = reportFigures(options());
    EXPECT_EQ(figures["claude"]["tokensToday"], row.tokens) << figures.dump();
    // Put the tree back for the next row.
    fs::permissions(projects, fs::perms::owner_all);
    if (fs::exists(projects / "closed")) fs::permissions(projects / "closed", fs::perms::owner_all);
    for (const auto& name : {"loop", "self.jsonl", "y.jsonl", "fifo.jsonl"}) {
      fs::remove_all(projects / "p" / name);
    }
    fs::remove_all(projects / "closed");
  }
}

}  // namespace
}  // namespace kestrov::devagent
