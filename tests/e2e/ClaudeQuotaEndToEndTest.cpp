// The Claude quota path through the real plug-in: the development agent
// drives the executable, which reads sample credentials and logs, refreshes
// the token and asks for the quota at the loopback fake of the vendor.

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devagent/DevAgent.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "platform/Clock.hpp"
#include "platform/ShortTimeFormat.hpp"
#include "support/EnvVar.hpp"
#include "support/FakeVendorProcess.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"
#include "usage/ClaudeLogScanner.hpp"
#include "usage/ClaudePricing.hpp"

namespace kestrov::devagent {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::AnyOf;
using testing::Eq;

const json kUnknown = {{"state", "unknown"}};

// What the plug-in writes on standard error, byte for byte.
const std::string kNoAnswer =
    "kestrov-ai-usage-plugin: Claude usage endpoint did not answer \u2014 backing off 300s\n";
const std::string kFirst401 =
    "kestrov-ai-usage-plugin: Claude usage endpoint returned 401 \u2014 discarding the token and "
    "reloading credentials\n";
const std::string kSecond401 =
    "kestrov-ai-usage-plugin: Claude usage endpoint returned 401 again after reloading "
    "credentials \u2014 backing off 300s\n";
const std::string kNotJson =
    "kestrov-ai-usage-plugin: Claude usage endpoint answered with a body that is not JSON "
    "\u2014 backing off 300s\n";

double unixNow() { return toUnixSeconds(systemClock().now()); }

// Waits until `holds` is true, at most `limit`; whether it came true.
bool waitUntil(const std::function<bool()>& holds, milliseconds limit = milliseconds(5000)) {
  auto deadline = steady_clock::now() + limit;
  while (!holds()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Fails when `text` holds any token the sample or the vendor fake made.
void expectNoToken(const std::string& text, const char* where) {
  for (const char* token :
       {"fake-access-", "fake-refresh-", "kestrov-sample-access-", "kestrov-sample-refresh-",
        "claude-code-access", "claude-code-refresh"}) {
    EXPECT_EQ(text.find(token), std::string::npos) << "a token in " << where;
  }
}

// A sample setup (Claude credentials and logs, an OpenCode database) and a
// vendor fake, which one or more plug-in processes may share.
class Sample {
 public:
  // With `holdTokenAnswers`, the vendor holds each refresh answer until
  // releaseTokenAnswer().
  explicit Sample(std::vector<std::string> vendorOptions, bool holdTokenAnswers = false)
      : madeAt_(std::floor(unixNow())) {
    int status = test::runTool({KESTROV_MAKE_SAMPLE_PATH, "--out", dir_.path().string(), "--now",
                                std::to_string(static_cast<long long>(madeAt_))});
    if (status != 0) throw std::runtime_error("kestrov-make-sample failed");
    if (holdTokenAnswers) {
      vendorOptions.push_back("--hold-token-answer");
      vendorOptions.push_back(releasePath().string());
    }
    vendor_ = std::make_unique<test::FakeVendorProcess>(KESTROV_FAKE_VENDOR_PATH, vendorOptions);
  }

  const test::FakeVendorProcess& vendor() const { return *vendor_; }
  std::filesystem::path directory() const { return dir_.path(); }
  std::filesystem::path claudeDirectory() const { return dir_.path() / "claude"; }
  std::filesystem::path credentialsPath() const { return claudeDirectory() / ".credentials.json"; }
  std::filesystem::path lockPath() const { return claudeDirectory() / ".oauth_refresh.lock"; }
  // The file whose creation lets a held token answer go (--hold-token-answer).
  std::filesystem::path releasePath() const { return dir_.path() / "release-token-answer"; }

 private:
  test::TempDir dir_;
  double madeAt_;
  std::unique_ptr<test::FakeVendorProcess> vendor_;
};

// One plug-in process on a sample setup and its vendor fake, past the
// handshake.
class QuotaSession {
 public:
  explicit QuotaSession(const std::vector<std::string>& vendorOptions,
                        milliseconds timeout = milliseconds(5000))
      : QuotaSession(std::make_shared<Sample>(vendorOptions), timeout) {}

  QuotaSession(std::shared_ptr<Sample> sample, milliseconds timeout = milliseconds(5000))
      : sample_(std::move(sample)), vendor_(&sample_->vendor()) {
    AgentOptions options;
    options.plugin = KESTROV_PLUGIN_PATH;
    options.workingDirectory = KESTROV_SOURCE_DIR;
    options.environment = {
        {"CLAUDE_CONFIG_DIR", sample_->claudeDirectory().string()},
        {"OPENCODE_DATA_DIR", (sample_->directory() / "opencode").string()},
        {"KESTROV_AI_USAGE_OAUTH_BASE_URL", vendor_->baseUrl()},
        {"KESTROV_AI_USAGE_API_BASE_URL", vendor_->baseUrl()},
        {"TZ", "UTC"},
        {"KESTROV_LOCALE", std::nullopt},
    };
    options.timeout = timeout;
    agent_ = std::make_unique<DevAgent>(options);
    agent_->acceptHello();
    for (const auto& entry : agent_->catalog()) {
      if (entry.value("id", "") == "ai-usage.claude") claudeEntry_ = entry;
    }
    if (claudeEntry_.is_null()) throw std::runtime_error("no ai-usage.claude in the catalog");
    agent_->sendReady();
  }

  DevAgent& agent() { return *agent_; }
  const test::FakeVendorProcess& vendor() const { return *vendor_; }
  Sample& sample() { return *sample_; }
  std::filesystem::path claudeDirectory() const { return sample_->claudeDirectory(); }
  std::filesystem::path credentialsPath() const { return sample_->credentialsPath(); }

  json readClaude() { return agent_->request(makeReadRequest(claudeEntry_))["payload"]["value"]; }
  int usageRequests() const { return vendor_->requestCount("GET /api/oauth/usage"); }

  int tokenRequests() const { return vendor_->requestCount("POST /v1/oauth/token"); }

  // The first read of a process finds no token yet: it answers "unknown" and
  // starts the credential loader. Reads then answer from the cache until the
  // loader publishes a token, and the next read asks the vendor. Reads until
  // then and returns the value of that read.
  json readUntilVendorAsked() {
    EXPECT_EQ(readClaude(), kUnknown) << "the first read of the process";
    auto deadline = steady_clock::now() + seconds(5);
    while (true) {
      json value = readClaude();
      // A hung request is logged by the fake only at its end; its read
      // answers something other than "unknown" after the plug-in's timeout.
      if (usageRequests() > 0 || value != kUnknown) return value;
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "the plug-in did not ask the vendor within 5 s; the vendor saw:\n"
                      << vendor_->requestLog();
        return value;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Reads every 50 ms until the vendor has seen `count` usage requests, at
  // most for `limit`. Returns the last value read.
  json readUntilUsageRequests(int count, std::chrono::seconds limit) {
    auto deadline = steady_clock::now() + limit;
    json value = readClaude();
    while (usageRequests() < count && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
      value = readClaude();
    }
    EXPECT_EQ(usageRequests(), count) << "the vendor saw:\n" << vendor_->requestLog();
    return value;
  }

  // Ends the conversation; the plug-in must exit 0, write nothing to
  // standard output and exactly `standardError` to standard error.
  void expectCleanExit(const std::string& standardError) {
    PluginExit exit = agent_->finish();
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, standardError);
    expectNoToken(exit.standardError, "the plug-in's standard error");
    expectNoToken(vendor_->requestLog(), "the vendor's log");
  }

  // With --hold-token-answer: waits until the vendor holds a refresh answer
  // (the refresh token is spent by then), and lets it go.
  void waitForHeldTokenAnswer() {
    ASSERT_TRUE(waitUntil([&] {
      return vendor_->requestLog().find("holding the token answer") != std::string::npos;
    })) << "no refresh arrived; the vendor saw:\n"
        << vendor_->requestLog();
  }
  void releaseTokenAnswer() { std::ofstream(sample_->releasePath()) << "go\n"; }

 private:
  std::shared_ptr<Sample> sample_;
  const test::FakeVendorProcess* vendor_;
  std::unique_ptr<DevAgent> agent_;
  json claudeEntry_;
};

json readJsonFile(const std::filesystem::path& path) {
  return json::parse(test::readFile(path), nullptr, false);
}

// The short clock time the notice shows for an instant `ahead` seconds after
// some moment between `from` and `to`: either end's text.
testing::Matcher<std::string> noticeBackAt(double from, double to, double ahead) {
  const std::string prefix = "Anthropic is rate-limiting requests \u00b7 back at ";
  return AnyOf(Eq(prefix + formatShortTime(fromUnixSeconds(from + ahead), "en")),
               Eq(prefix + formatShortTime(fromUnixSeconds(to + ahead), "en")));
}

class ClaudeQuotaEndToEndTest : public testing::Test {
 protected:
  // The expected clock times and calendar days are computed here in the
  // plug-in's time zone.
  test::EnvVar tz{"TZ", "UTC"};
};

TEST_F(ClaudeQuotaEndToEndTest, RefreshesTheStoredTokenAndShowsBothWindowsWithTheLocalFigures) {
  QuotaSession session({"--utilization", "42.5,17.25"});
  const json original = readJsonFile(session.credentialsPath());
  ASSERT_TRUE(original.is_object());

  double before = unixNow();
  json value = session.readUntilVendorAsked();
  double after = unixNow();

  ASSERT_EQ(value["state"], "ok") << value.dump();
  EXPECT_EQ(value["value"], 42.5);
  EXPECT_EQ(value["unit"], "%");
  ASSERT_EQ(value["periods"].size(), 2u) << value.dump();
  ASSERT_EQ(value["limits"].size(), 2u) << value.dump();
  const json& dailyPeriod = value["periods"][0];
  const json& weeklyPeriod = value["periods"][1];
  const json& daily = value["limits"][0];
  const json& weekly = value["limits"][1];
  EXPECT_EQ(dailyPeriod["label"], "Daily");
  EXPECT_EQ(weeklyPeriod["label"], "Weekly");
  EXPECT_EQ(dailyPeriod["value"], 42.5);
  EXPECT_EQ(weeklyPeriod["value"], 17.25);
  EXPECT_EQ(daily["percent"], 42.5);
  EXPECT_EQ(weekly["percent"], 17.25);

  // The fake answers "2026-04-17T02:59:59.951713+00:00" style instants, three
  // and ninety-seven hours after the start of its current hour, less one
  // second; the plug-in keeps the whole seconds.
  auto resetAt = [](double t, int hours) {
    return static_cast<std::int64_t>(std::floor(t / 3600)) * 3600 + hours * 3600 - 1;
  };
  EXPECT_THAT(daily["resetsAt"].get<std::int64_t>(),
              AnyOf(Eq(resetAt(before, 3)), Eq(resetAt(after, 3))));
  EXPECT_THAT(weekly["resetsAt"].get<std::int64_t>(),
              AnyOf(Eq(resetAt(before, 97)), Eq(resetAt(after, 97))));

  // The local figures are the log scanner's for the sample logs.
  test::FakeEnvironment environment;
  environment.variables["CLAUDE_CONFIG_DIR"] = session.claudeDirectory().string();
  ClaudePricing::Table pricing;
  ClaudeLogScanner::Scanner scanner(environment, pricing);
  ClaudeLogScanner::Result expected;
  {
    test::StderrCapture quiet;  // the scanner's own price warning
    expected = scanner.scanUncached(systemClock().now());
  }
  EXPECT_GT(expected.tokensThisWeek, 0);
  EXPECT_GT(expected.costThisWeek, 0);
  EXPECT_EQ(dailyPeriod["tokens"], expected.tokensToday);
  EXPECT_EQ(daily["spentTokens"], expected.tokensToday);
  EXPECT_DOUBLE_EQ(daily["spentUSD"].get<double>(), expected.costToday);
  EXPECT_EQ(weeklyPeriod["tokens"], expected.tokensThisWeek);
  EXPECT_EQ(weekly["spentTokens"], expected.tokensThisWeek);
  EXPECT_DOUBLE_EQ(weekly["spentUSD"].get<double>(), expected.costThisWeek);

  // The next read is answered from the cache.
  EXPECT_EQ(session.readClaude(), value);
  EXPECT_EQ(session.usageRequests(), 1);
  EXPECT_EQ(session.tokenRequests(), 1);

  // The refreshed credentials were written back in place of the expiring
  // ones (the save may trail the publication of the new token a little).
  json saved;
  auto deadline = steady_clock::now() + seconds(5);
  do {
    saved = readJsonFile(session.credentialsPath());
    if (saved.is_object() && saved["claudeAiOauth"]["accessToken"] != "kestrov-sample-access-0") {
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  } while (steady_clock::now() < deadline);
  ASSERT_TRUE(saved.is_object());
  const json& oauth = saved["claudeAiOauth"];
  EXPECT_EQ(oauth["accessToken"], "fake-access-1");
  EXPECT_EQ(oauth["refreshToken"], "fake-refresh-1");
  ASSERT_TRUE(oauth["expiresAt"].is_number());
  // The fake grants eight hours.
  EXPECT_NEAR(oauth["expiresAt"].get<double>() / 1000, before + 28800, after - before + 5);
  for (const char* member : {"scopes", "subscriptionType", "rateLimitTier"}) {
    EXPECT_EQ(oauth[member], original["claudeAiOauth"][member]) << member;
  }
  EXPECT_EQ(saved["mcpOAuth"], original["mcpOAuth"]);
  struct stat info {};
  ASSERT_EQ(::stat(session.credentialsPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Nothing at all on standard error, so certainly no token text.
  session.expectCleanExit("");
}

TEST_F(ClaudeQuotaEndToEndTest, AnswersEachFailureWithItsNoticeAndLogLineAndBacksOff) {
  struct Case {
    const char* script;
    // The notice; for a rate limit with an end, a matcher built from the
    // moments around the read.
    std::function<testing::Matcher<std::string>(double before, double after)> notice;
    testing::Matcher<std::string> standardError;
  };
  const Case cases[] = {
      {"429-seconds:120",
       [](double before, double after) { return noticeBackAt(before, after, 120); },
       Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 429 \u2014 Retry-After: 120s, "
          "backing off until then\n")},
      // An HTTP date has whole seconds, so the wait is a little under 120 s.
      {"429-date:120",
       [](double before, double after) {
         return noticeBackAt(std::floor(before), std::floor(after), 120);
       },
       AnyOf(Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 429 \u2014 "
                "Retry-After: 119s, backing off until then\n"),
             Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 429 \u2014 "
                "Retry-After: 120s, backing off until then\n"))},
      {"429", [](double, double) { return Eq("Anthropic is rate-limiting requests"); },
       Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 429, no Retry-After header "
          "\u2014 backing off 300s\n")},
      {"500", [](double, double) { return Eq("Anthropic unreachable"); },
       Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 500, no Retry-After header "
          "\u2014 backing off 300s\n")},
      {"not-json", [](double, double) { return Eq("Anthropic unreachable"); }, Eq(kNotJson)},
      // A persistent "Retry-After: 0" is asked again a minute later at the
      // earliest, and the notice says when.
      {"429-seconds:0", [](double before, double after) { return noticeBackAt(before, after, 60); },
       Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 429 \u2014 Retry-After: 60s, "
          "backing off until then\n")},
      {"403",
       [](double, double) {
         return Eq("Claude login cannot read usage \u2014 sign in again in Claude Code");
       },
       Eq("kestrov-ai-usage-plugin: Claude usage endpoint returned 403 \u2014 this login cannot "
          "read usage, waiting for a new token\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    QuotaSession session({"--usage-script", c.script});
    double before = unixNow();
    json value = session.readUntilVendorAsked();
    double after = unixNow();
    ASSERT_EQ(value["state"], "warning") << value.dump();
    EXPECT_EQ(value.size(), 2u) << value.dump();
    EXPECT_THAT(value["notice"].get<std::string>(), c.notice(before, after));
    // Backing off: the next read does not ask the vendor again.
    EXPECT_EQ(session.readClaude(), value);
    EXPECT_EQ(session.usageRequests(), 1);

    PluginExit exit = session.agent().finish();
    EXPECT_TRUE(exit.clean()) << exit.describe();
    EXPECT_THAT(exit.standardError, c.standardError);
  }
}

// The first 401 discards the token and waits 15 seconds before the store
// reloads (and, for the rejected token, refreshes) the credentials; the
// refreshed token refused again means a back-off of 300 seconds. This test
// takes those 15 seconds of real time.
TEST_F(ClaudeQuotaEndToEndTest, TwoRejectionsInARowDiscardTheTokenThenBackOff) {
  QuotaSession session({"--usage-mode", "401"});
  EXPECT_EQ(session.readUntilVendorAsked(), kUnknown);
  EXPECT_EQ(session.usageRequests(), 1);
  EXPECT_EQ(session.agent().standardErrorOnceItHolds(kFirst401.size()), kFirst401);
  EXPECT_EQ(session.readClaude(), kUnknown);
  EXPECT_EQ(session.usageRequests(), 1) << "the rejection is not answered by asking again at once";

  EXPECT_EQ(session.readUntilUsageRequests(2, seconds(25)), kUnknown);
  EXPECT_EQ(session.tokenRequests(), 2) << "the rejected token was refreshed before the retry";
  EXPECT_EQ(readJsonFile(session.credentialsPath())["claudeAiOauth"]["accessToken"],
            "fake-access-2");
  EXPECT_EQ(session.readClaude(), kUnknown);
  EXPECT_EQ(session.usageRequests(), 2);
  session.expectCleanExit(kFirst401 + kSecond401);
}

// A server that takes the request and never answers costs one read the
// request timeout and its grace; the outage is then answered from the cache.
// This test takes those 12 seconds of real time.
TEST_F(ClaudeQuotaEndToEndTest, AHungServerDelaysOneReadByTheTimeoutOnly) {
  QuotaSession session({"--usage-mode", "hang"}, seconds(20));
  auto started = steady_clock::now();
  json value = session.readUntilVendorAsked();
  auto waited = steady_clock::now() - started;
  EXPECT_EQ(value, json({{"state", "warning"}, {"notice", "Anthropic unreachable"}}));
  EXPECT_GE(waited, seconds(9)) << "the plug-in gave up long before its request timeout";
  EXPECT_LT(waited, seconds(15)) << "10 s timeout, 2 s grace, the loader's start";

  started = steady_clock::now();
  EXPECT_EQ(session.readClaude(), value);
  EXPECT_LT(steady_clock::now() - started, seconds(2)) << "the second read asked again";
  session.expectCleanExit(kNoAnswer);
}

json oauthIn(const std::filesystem::path& path) { return readJsonFile(path)["claudeAiOauth"]; }

// A login as Claude Code would write it after its own refresh or a new login.
std::string claudeCodeLogin(const std::string& access, const std::string& refresh) {
  json oauth = {{"accessToken", access},
                {"refreshToken", refresh},
                {"expiresAt", static_cast<std::int64_t>(unixNow() * 1000) + 28800000},
                {"scopes", {"user:inference", "user:profile"}}};
  return json{{"claudeAiOauth", oauth}}.dump();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::shared_ptr<Sample> heldSample(std::vector<std::string> options = {}) {
  return std::make_shared<Sample>(std::move(options), true);
}

TEST_F(ClaudeQuotaEndToEndTest, TheRefreshRunsUnderClaudeCodesLockWhichIsGoneAfterwards) {
  QuotaSession session(heldSample());
  EXPECT_EQ(session.readClaude(), kUnknown);
  session.waitForHeldTokenAnswer();
  EXPECT_TRUE(std::filesystem::is_directory(session.sample().lockPath()));
  session.releaseTokenAnswer();
  EXPECT_EQ(session.readUntilUsageRequests(1, seconds(5))["state"], "ok");
  EXPECT_FALSE(std::filesystem::exists(session.sample().lockPath()));
  EXPECT_EQ(oauthIn(session.credentialsPath())["refreshToken"], "fake-refresh-1");
  EXPECT_EQ(session.tokenRequests(), 1);
  session.expectCleanExit("");
}

// Claude Code holds its lock while it refreshes, then saves its new tokens:
// the plug-in waits instead of spending the same refresh token, and uses
// what Claude Code stored.
TEST_F(ClaudeQuotaEndToEndTest, AFreshForeignLockPreventsThePostAndTheNewStoredTokenIsUsed) {
  auto sample =
      std::make_shared<Sample>(std::vector<std::string>{"--accept-token", "claude-code-access-1"});
  std::filesystem::create_directory(sample->lockPath());
  QuotaSession session(sample);
  EXPECT_EQ(session.readClaude(), kUnknown);
  writeText(session.credentialsPath(),
            claudeCodeLogin("claude-code-access-1", "claude-code-refresh-1"));
  std::filesystem::remove(sample->lockPath());

  EXPECT_EQ(session.readUntilUsageRequests(1, seconds(7))["state"], "ok");
  EXPECT_EQ(session.tokenRequests(), 0);
  EXPECT_EQ(oauthIn(session.credentialsPath())["refreshToken"], "claude-code-refresh-1");
  session.expectCleanExit("");
}

TEST_F(ClaudeQuotaEndToEndTest, ALockLeftBehindForMoreThanAMinuteIsTakenOver) {
  auto sample = std::make_shared<Sample>(std::vector<std::string>{});
  std::filesystem::create_directory(sample->lockPath());
  std::filesystem::last_write_time(
      sample->lockPath(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  QuotaSession session(sample);
  EXPECT_EQ(session.readUntilVendorAsked()["state"], "ok");
  EXPECT_EQ(session.tokenRequests(), 1);
  EXPECT_FALSE(std::filesystem::exists(sample->lockPath()));
  session.expectCleanExit("");
}

TEST_F(ClaudeQuotaEndToEndTest, TwoPluginsOnOneLoginMakeOneRefreshAndBothUseItsToken) {
  auto sample = heldSample();
  QuotaSession first(sample);
  QuotaSession second(sample);
  EXPECT_EQ(first.readClaude(), kUnknown);
  first.waitForHeldTokenAnswer();
  // The second starts its load while the first's refresh is in flight.
  EXPECT_EQ(second.readClaude(), kUnknown);
  first.releaseTokenAnswer();

  for (QuotaSession* session : {&first, &second}) {
    json value;
    EXPECT_TRUE(waitUntil(
        [&] {
          value = session->readClaude();
          return value != kUnknown;
        },
        milliseconds(8000)));
    EXPECT_EQ(value["state"], "ok") << value.dump();
  }
  EXPECT_EQ(first.tokenRequests(), 1);
  EXPECT_EQ(oauthIn(sample->credentialsPath())["accessToken"], "fake-access-1");
  first.expectCleanExit("");
  second.expectCleanExit("");
}

TEST_F(ClaudeQuotaEndToEndTest, AFailedSaveKeepsTheNewRefreshTokenAndWritesItOnTheWayOut) {
  QuotaSession session(heldSample());
  const json before = oauthIn(session.credentialsPath());
  EXPECT_EQ(session.readClaude(), kUnknown);
  session.waitForHeldTokenAnswer();
  // The temporary file the save would rename vanishes.
  for (const auto& entry : std::filesystem::directory_iterator(session.claudeDirectory())) {
    if (entry.path().filename().string().rfind(".credentials.json.", 0) == 0) {
      std::filesystem::remove(entry.path());
    }
  }
  session.releaseTokenAnswer();
  const std::string line =
      "kestrov-ai-usage-plugin: Could not write the refreshed Claude "
      "credentials to " +
      session.credentialsPath().string() +
      " \u2014 keeping them in memory and trying again on the next load\n";
  EXPECT_EQ(session.agent().standardErrorOnceItHolds(line.size()), line);
  // The new token is in use, though the file still holds the spent one.
  EXPECT_EQ(session.readUntilUsageRequests(1, seconds(5))["state"], "ok");
  EXPECT_EQ(oauthIn(session.credentialsPath()), before);

  session.expectCleanExit(line);
  EXPECT_EQ(oauthIn(session.credentialsPath())["refreshToken"], "fake-refresh-1");
}

TEST_F(ClaudeQuotaEndToEndTest, EndingDuringARefreshStillSavesTheNewTokens) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "socket closed");
    QuotaSession session(heldSample());
    EXPECT_EQ(session.readClaude(), kUnknown);
    session.waitForHeldTokenAnswer();
    if (bySignal) {
      ASSERT_EQ(::kill(session.agent().pluginPid(), SIGTERM), 0);
    } else {
      session.agent().closeConnection();
    }
    session.releaseTokenAnswer();
    PluginExit exit = session.agent().finish();
    // Ended by the signal, or (when the closed connection came first) in
    // the ordinary way: either only after the save.
    EXPECT_TRUE(exit.status.signal == SIGTERM || exit.clean()) << exit.describe();
    EXPECT_EQ(exit.standardError, "");
    json oauth = oauthIn(session.credentialsPath());
    EXPECT_EQ(oauth["accessToken"], "fake-access-1");
    EXPECT_EQ(oauth["refreshToken"], "fake-refresh-1");
    EXPECT_FALSE(std::filesystem::exists(session.sample().lockPath()));
  }
}

TEST_F(ClaudeQuotaEndToEndTest, ALoginChangedByClaudeCodeDuringARefreshIsNeverOverwritten) {
  const std::string theirs = claudeCodeLogin("claude-code-access-2", "claude-code-refresh-2");
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "logged out" : "another login");
    QuotaSession session(heldSample({"--accept-token", "claude-code-access-2"}));
    EXPECT_EQ(session.readClaude(), kUnknown);
    session.waitForHeldTokenAnswer();
    if (deleted) {
      std::filesystem::remove(session.credentialsPath());
    } else {
      writeText(session.credentialsPath(), theirs);
    }
    session.releaseTokenAnswer();
    if (!deleted) {
      // The stored login is the one in use.
      EXPECT_EQ(session.readUntilUsageRequests(1, seconds(5))["state"], "ok");
    }
    session.expectCleanExit("");
    if (deleted) {
      EXPECT_FALSE(std::filesystem::exists(session.credentialsPath()));
    } else {
      EXPECT_EQ(test::readFile(session.credentialsPath()), theirs);
    }
  }
}

TEST_F(ClaudeQuotaEndToEndTest, ARefusedRefreshIsPostedOnce) {
  // The vendor knows another refresh token: the sample's is spent.
  QuotaSession session(
      {"--refresh-token", "some-other-refresh-token", "--accept-token", "kestrov-sample-access-0"});
  // The stored token has two minutes left, so it is used meanwhile.
  EXPECT_EQ(session.readUntilVendorAsked()["state"], "ok");
  for (int i = 0; i < 10; ++i) session.readClaude();
  EXPECT_EQ(session.tokenRequests(), 1);
  EXPECT_NE(session.vendor().requestLog().find("POST /v1/oauth/token -> 400"), std::string::npos);
  session.expectCleanExit("");
}

}  // namespace
}  // namespace kestrov::devagent
