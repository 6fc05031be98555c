// The fault matrix: the real plug-in, started as the agent starts it, under
// faults of the agent, the start-up environment, the vendor and the file
// system. Each row
// names the fault and the outcome, and checks that the process neither died
// nor hung, and that nothing it should keep was lost (replies, figures) or
// leaked (standard output, tokens). docs/RELIABILITY.md lists every row.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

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
#include "support/RawHttpServer.hpp"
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

// ---- The vendor -------------------------------------------------------------

using test::RawHttpServer;

const std::string kAccessToken = "matrix-access-secret";
const std::string kRefreshToken = "matrix-refresh-secret";

std::string httpAnswer(const std::string& statusLine, const std::string& headers,
                       const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

const std::string kUsageAnswer =
    httpAnswer("200 OK", "Content-Type: application/json\r\n",
               R"({"five_hour":{"utilization":42.0,"resets_at":"2030-01-01T00:00:00+00:00"},)"
               R"("seven_day":{"utilization":17.0,"resets_at":"2030-01-05T00:00:00+00:00"}})");
const std::string kUnauthorized =
    httpAnswer("401 Unauthorized", "Content-Type: application/json\r\n",
               R"({"type":"error","error":{"type":"authentication_error"}})");

// The vendor's usage answer for a row: raw bytes, or a handler of its own.
RawHttpServer::Handler answering(std::string bytes) {
  return [bytes](const RawHttpServer& server, int fd, const std::string&) {
    server.sendAll(fd, bytes);
    return RawHttpServer::After::Close;
  };
}

// A bound of the plug-in's peak resident set far below a body held whole;
// the sanitizers' shadow memory and quarantine of freed blocks need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundedPeakKb = 200 * 1024;
#else
constexpr long kBoundedPeakKb = 80 * 1024;
#endif

// `size` spaces, gzip-compressed: a few hundred KiB for many MiB.
std::string gzippedSpaces(std::size_t size) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK) {
    return {};
  }
  const std::string chunk(std::size_t{1} << 20, ' ');
  std::string out;
  char buffer[1 << 16];
  for (std::size_t fed = 0; fed <= size; fed += chunk.size()) {
    bool last = fed + chunk.size() > size;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    stream.avail_in = static_cast<uInt>(last ? size - fed : chunk.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&stream);
  return out;
}

// The plug-in's peak resident set in KiB, from /proc.
long peakResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The stored login of the vendor rows: the access token expires in
// `expiresInSeconds`, within the five minutes before which it is refreshed
// when that is below 300.
json storedCredentials(double expiresInSeconds) {
  const double expiresAt = (static_cast<double>(std::time(nullptr)) + expiresInSeconds) * 1000;
  return {{"claudeAiOauth",
           {{"accessToken", kAccessToken},
            {"refreshToken", kRefreshToken},
            {"expiresAt", static_cast<std::int64_t>(expiresAt)},
            {"scopes", {"user:inference", "user:profile"}},
            {"subscriptionType", "max"}}},
          {"mcpOAuth", {{"linear", {{"accessToken", "kept-as-it-is"}}}}}};
}

// One fault of the vendor's, and what the plug-in must make of it.
struct VendorRow {
  const char* fault;
  RawHttpServer::Handler usage;  // the usage endpoint
  RawHttpServer::Handler token;  // the token endpoint (null: never asked)
  double expiresInSeconds;       // of the stored access token
  std::function<void(const json& value)> outcome;
  std::string standardError;  // the whole of it
  long peakKb;                // bound of the plug-in's peak resident set
};

// The outcome of a row: the widget's state, and its notice when given.
std::function<void(const json&)> widgetState(const char* expected, const char* notice = nullptr) {
  return [expected, notice](const json& value) {
    EXPECT_EQ(value["state"], expected) << value.dump();
    if (notice != nullptr) {
      EXPECT_EQ(value.value("notice", ""), notice) << value.dump();
    }
  };
}

const std::string kNoAnswer =
    kPrefix + "Claude usage endpoint did not answer \u2014 backing off 300s\n";

// Runs the plug-in against a vendor faulting as `row` says, and checks the
// outcome, the exit, standard error, and that no token went anywhere else.
class VendorFaultMatrixTest : public FaultMatrixTest {
 protected:
  void check(const VendorRow& row, const RawHttpServer& elsewhere, const RawHttpServer& otherHost) {
    const int elsewhereBefore = elsewhere.connections();
    const RawHttpServer::Handler& usage = row.usage;
    RawHttpServer::Handler token = row.token;
    RawHttpServer home("127.0.0.1",
                       [&](const RawHttpServer& server, int fd, const std::string& request) {
                         if (request.rfind("POST /v1/oauth/token ", 0) == 0 && token) {
                           return token(server, fd, request);
                         }
                         return usage(server, fd, request);
                       });
    dir.write("claude/.credentials.json", storedCredentials(row.expiresInSeconds).dump());

    AgentOptions o = options();
    // A stalled vendor holds a read for the usage request's timeout.
    o.timeout = std::chrono::seconds(20);
    o.environment.push_back({"KESTROV_AI_USAGE_API_BASE_URL", home.origin()});
    o.environment.push_back({"KESTROV_AI_USAGE_OAUTH_BASE_URL", home.origin()});
    DevAgent agent(o);
    agent.acceptHello();
    agent.sendReady();
    const json request = makeReadRequest(catalogEntry(agent, "ai-usage.claude"));
    // The first read starts the credential loader; the read after it has
    // published a token asks the vendor, and answers with the outcome.
    json value = agent.request(request)["payload"]["value"];
    EXPECT_EQ(value["state"], "unknown") << "the first read of the process";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (home.requests().empty() ||
           home.requests().back().rfind("GET /api/oauth/usage ", 0) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the vendor was never asked";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      value = agent.request(request)["payload"]["value"];
    }
    row.outcome(value);
    if (row.peakKb > 0) {
      long peak = peakResidentKb(agent.pluginPid());
      EXPECT_GT(peak, 0);
      EXPECT_LT(peak, row.peakKb) << "the body must not be held whole";
    }
    PluginExit exit = agent.finish();
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, row.standardError);

    // No token left the origin it belongs to, nor went to the log.
    for (const std::string& token : {kAccessToken, kRefreshToken}) {
      EXPECT_EQ(exit.standardError.find(token), std::string::npos);
    }
    for (const RawHttpServer* other : {&elsewhere, &otherHost}) {
      for (const std::string& seen : other->requests()) {
        EXPECT_EQ(seen.find(kAccessToken), std::string::npos) << seen;
        EXPECT_EQ(seen.find(kRefreshToken), std::string::npos) << seen;
        EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
      }
    }
    if (row.token) {
      EXPECT_EQ(elsewhere.connections(), elsewhereBefore) << "the refresh body was sent on";
      ASSERT_FALSE(home.requests().empty());
      EXPECT_EQ(home.requests().front().rfind("POST /v1/oauth/token ", 0), 0u)
          << "the plug-in did try to refresh";
    }
  }
};

TEST_F(VendorFaultMatrixTest, FaultsEndInAnOutageWithoutHangingOrLeaking) {
  // Another host, and another origin on this one (the name localhost and a
  // port of its own); neither may ever see a token.
  RawHttpServer otherHost("127.0.0.2", answering(kUnauthorized));
  RawHttpServer elsewhere("127.0.0.1", answering(kUnauthorized));
  const std::string elsewhereOrigin = "http://localhost:" + std::to_string(elsewhere.port());
  const VendorRow rows[] = {
      {"a body of 200 MB",
       [](const RawHttpServer& server, int fd, const std::string&) {
         constexpr std::size_t kBody = std::size_t{200} << 20;
         server.sendAll(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                            std::to_string(kBody) + "\r\n\r\n");
         const std::string chunk(std::size_t{1} << 16, ' ');
         for (std::size_t sent = 0; sent < kBody && server.sendAll(fd, chunk);) {
           sent += chunk.size();
         }
         return RawHttpServer::After::Close;
       },
       nullptr, 86400, widgetState("warning", "Anthropic unreachable"), kNoAnswer, kBoundedPeakKb},
      {"a compressed body that inflates to 100 MiB",
       answering(httpAnswer("200 OK",
                            "Content-Type: application/json\r\nContent-Encoding: gzip\r\n",
                            gzippedSpaces(std::size_t{100} << 20))),
       nullptr, 86400, widgetState("warning", "Anthropic unreachable"), kNoAnswer, kBoundedPeakKb},
      {"a redirect to another loopback host (127.0.0.2)",
       answering(
           httpAnswer("302 Found", "Location: " + otherHost.origin() + "/api/oauth/usage\r\n", "")),
       nullptr, 86400, widgetState("warning", "Anthropic unreachable"),
       kPrefix +
           "Claude usage endpoint returned 302, no Retry-After header \u2014 backing off 300s\n",
       0},
      {"a redirect to another origin on loopback (localhost, another port)",
       answering(
           httpAnswer("302 Found", "Location: " + elsewhereOrigin + "/api/oauth/usage\r\n", "")),
       nullptr, 86400, widgetState("unknown"),
       kPrefix + "Claude usage endpoint returned 401 \u2014 discarding the token and reloading "
                 "credentials\n",
       0},
      {"a redirect to plain http off loopback",
       answering(
           httpAnswer("302 Found", "Location: http://usage.example.test/api/oauth/usage\r\n", "")),
       nullptr, 86400, widgetState("warning", "Anthropic unreachable"),
       kPrefix +
           "Claude usage endpoint returned 302, no Retry-After header \u2014 backing off 300s\n",
       0},
      {"a 307 of the token request to another origin", answering(kUsageAnswer),
       answering(httpAnswer("307 Temporary Redirect",
                            "Location: " + elsewhereOrigin + "/v1/oauth/token\r\n", "")),
       60, widgetState("ok"), "", 0},
      {"a Retry-After of 400 digits",
       answering(httpAnswer("429 Too Many Requests",
                            "Retry-After: " + std::string(400, '9') + "\r\n",
                            R"({"type":"error","error":{"type":"rate_limit_error"}})")),
       nullptr, 86400, widgetState("warning"),
       kPrefix +
           "Claude usage endpoint returned 429 \u2014 Retry-After: 31536000s, backing off until "
           "then\n",
       0},
      {"every member of the wrong type",
       answering(httpAnswer("200 OK", "Content-Type: application/json\r\n",
                            R"({"five_hour":"42","seven_day":[17],"limits":{},"extra_usage":1})")),
       nullptr, 86400, widgetState("unknown"), "", 0},
      {"window members of the wrong type",
       answering(httpAnswer(
           "200 OK", "Content-Type: application/json\r\n",
           R"({"five_hour":{"utilization":"42","resets_at":7},)"
           R"("seven_day":{"utilization":{"v":17},"resets_at":["2030-01-01T00:00:00Z"]}})")),
       nullptr, 86400, widgetState("unknown"), "", 0},
  };
  for (const VendorRow& row : rows) {
    SCOPED_TRACE(row.fault);
    check(row, elsewhere, otherHost);
  }
  EXPECT_EQ(elsewhere.connections(), 1) << "only the usage redirect leads there";
  EXPECT_EQ(otherHost.connections(), 0) << "plain http is followed only to loopback names";
}

// A vendor that sends its answer a byte a second holds one read for the
// usage request's timeout (10 s), then the plug-in gives up on it: an outage,
// not a hang. Its own test, so that it runs beside the rest of the matrix.
TEST_F(VendorFaultMatrixTest, AVendorSendingAByteASecondIsGivenUpOnAtTheTimeout) {
  RawHttpServer otherHost("127.0.0.2", answering(kUnauthorized));
  RawHttpServer elsewhere("127.0.0.1", answering(kUnauthorized));
  const VendorRow row{"a byte a second",
                      [](const RawHttpServer& server, int fd, const std::string&) {
                        for (char byte : kUsageAnswer) {
                          if (!server.sendAll(fd, std::string_view(&byte, 1))) break;
                          // A second, in steps that notice the server stopping.
                          for (int step = 0; step < 20 && !server.stopping(); ++step) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          }
                          if (server.stopping()) break;
                        }
                        return RawHttpServer::After::Close;
                      },
                      nullptr,
                      86400,
                      widgetState("warning", "Anthropic unreachable"),
                      kNoAnswer,
                      0};
  check(row, elsewhere, otherHost);
}

TEST_F(FaultMatrixTest, OddCredentialFilesNeitherBlockNorLoseTheLogin) {
  const fs::path link = dir.path() / "claude" / ".credentials.json";
  fs::create_directories(link.parent_path());
  const std::string refreshed =
      httpAnswer("200 OK", "Content-Type: application/json\r\n",
                 R"({"token_type":"Bearer","access_token":"matrix-access-new","expires_in":28800,)"
                 R"("refresh_token":"matrix-refresh-new"})");
  RawHttpServer home("127.0.0.1",
                     [&](const RawHttpServer& server, int fd, const std::string& request) {
                       bool token = request.rfind("POST /v1/oauth/token ", 0) == 0;
                       server.sendAll(fd, token ? refreshed : kUsageAnswer);
                       return RawHttpServer::After::Close;
                     });
  AgentOptions o = options();
  o.environment.push_back({"KESTROV_AI_USAGE_API_BASE_URL", home.origin()});
  o.environment.push_back({"KESTROV_AI_USAGE_OAUTH_BASE_URL", home.origin()});
  auto readClaude = [](DevAgent& agent) {
    return agent.request(
        makeReadRequest(catalogEntry(agent, "ai-usage.claude")))["payload"]["value"];
  };

  {
    SCOPED_TRACE("a symlinked credentials file, refreshed");
    const fs::path target = dir.path() / "dotfiles" / "claude-credentials.json";
    const json stored = storedCredentials(60);
    dir.write("dotfiles/claude-credentials.json", stored.dump());
    fs::create_symlink(target, link);
    DevAgent agent(o);
    agent.acceptHello();
    agent.sendReady();
    json value = readClaude(agent);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (value["state"] != "ok" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      value = readClaude(agent);
    }
    EXPECT_EQ(value["state"], "ok") << value.dump();
    // The save may trail the token's publication a little.
    json saved;
    while (std::chrono::steady_clock::now() < deadline) {
      saved = json::parse(std::ifstream(target), nullptr, false);
      if (saved.is_object() && saved["claudeAiOauth"]["accessToken"] == "matrix-access-new") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PluginExit exit = agent.finish();
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, "");
    // The link stays a link to the same file, which holds the new tokens and
    // everything else as it was.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["claudeAiOauth"]["refreshToken"], "matrix-refresh-new");
    EXPECT_EQ(saved["claudeAiOauth"]["scopes"], stored["claudeAiOauth"]["scopes"]);
    EXPECT_EQ(saved["claudeAiOauth"]["subscriptionType"], "max");
    EXPECT_EQ(saved["mcpOAuth"], stored["mcpOAuth"]);
    fs::remove(link);
  }

  // A file the loader must not read: it ends at once with no token, so no
  // request reaches the vendor, and the way out does not wait for a loader
  // stuck in an open (it would wait 12 s, past the agent's bound).
  struct Row {
    const char* fault;
    std::function<void()> make;
  };
  const Row rows[] = {
      {"a FIFO as the credentials file", [&] { ASSERT_EQ(::mkfifo(link.c_str(), 0600), 0); }},
      {"a credentials file of more than 1 MiB",
       [&] {
         json padded = storedCredentials(86400);
         padded["padding"] = std::string(std::size_t{1} << 20, 'x');
         dir.write("claude/.credentials.json", padded.dump());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    const int before = home.connections();
    row.make();
    DevAgent agent(o);
    agent.acceptHello();
    agent.sendReady();
    // Half a second of reads: a usable token would reach the vendor within a
    // few of them (the rows above need one or two).
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(readClaude(agent)["state"], "unknown");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(home.connections(), before);
    PluginExit exit = agent.finish();
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, "");
    fs::remove(link);
  }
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
