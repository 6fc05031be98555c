#include "quota/ClaudeAuthStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "fakes/FakeHttpTransport.hpp"
#include "fakes/FakeKeychain.hpp"
#include "fakes/FakeSleeper.hpp"
#include "support/StderrCapture.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

using nlohmann::json;
using Store = ClaudeAuthStore::Store;

// Token values are opaque labels, so that nothing printed on a failure looks
// like a credential.
constexpr const char* kService = "Claude Code-credentials";

// The credentials document as Claude Code writes it, with members the store
// does not own.
std::string credentialsDocument(const std::string& access, std::optional<std::string> refresh,
                                std::optional<double> expiresAt) {
  json oauth = {{"accessToken", access},
                {"scopes", {"user:inference", "user:profile"}},
                {"subscriptionType", "max"}};
  if (refresh) oauth["refreshToken"] = *refresh;
  if (expiresAt) oauth["expiresAt"] = static_cast<std::int64_t>(*expiresAt);
  json document = {
      {"claudeAiOauth", oauth},
      {"mcpOAuth", {{"notes|abc", {{"serverName", "notes"}, {"accessToken", "mcp-1"}}}}}};
  return document.dump();
}

std::string refreshAnswer(const std::string& access, std::optional<std::string> refresh,
                          std::optional<double> expiresIn) {
  json answer = {{"token_type", "Bearer"}, {"access_token", access}};
  if (refresh) answer["refresh_token"] = *refresh;
  if (expiresIn) answer["expires_in"] = *expiresIn;
  return answer.dump();
}

}  // namespace

namespace test {
// A scripted transport that runs `during` while a request is in flight:
// what another process does meanwhile.
class HookedTransport : public FakeHttpTransport {
 public:
  std::function<void()> during;
  std::optional<HttpResponse> synchronousData(const HttpRequest& request) override {
    if (during) during();
    return FakeHttpTransport::synchronousData(request);
  }
};
}  // namespace test

namespace {

class ClaudeAuthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.home = home.path().string();
    store = std::make_unique<Store>(environment, clock, transport, keychain, endpoints, sleeper);
  }

  // A new store over empty fakes and no credentials file, for the next row
  // of a table.
  void fresh() {
    store.reset();
    transport = test::HookedTransport();
    keychain = test::FakeKeychain();
    sleeper.sleeps.clear();
    sleeper.onSleep = nullptr;
    environment.variables.clear();
    std::filesystem::remove_all(home.path() / ".claude");
    SetUp();
  }

  double nowMs() const { return toUnixSeconds(clock.now()) * 1000.0; }
  std::string credentialsPath() const {
    return (home.path() / ".claude/.credentials.json").string();
  }
  void writeCredentials(const std::string& content) const {
    home.write(".claude/.credentials.json", content);
  }
  json storedDocument() const { return json::parse(test::readFile(credentialsPath())); }
  std::string lockPath() const { return (home.path() / ".claude/.oauth_refresh.lock").string(); }
  bool locked() const { return std::filesystem::exists(lockPath()); }
  // Another process's lock, made `age` seconds before the fake clock's now.
  void holdForeignLock(double age) const {
    std::filesystem::create_directories(lockPath());
    double when = toUnixSeconds(clock.now()) - age;
    timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lockPath().c_str(), times, 0), 0);
  }

  // Starts a load when the cache is stale, lets it finish, and returns what
  // the store then hands out.
  std::optional<std::string> load() {
    store->currentAccessToken();
    store->waitForIdle();
    return store->currentAccessToken();
  }

  test::TempDir home;
  test::FakeEnvironment environment;
  test::FakeClock clock;
  test::FakeSleeper sleeper{clock};
  test::HookedTransport transport;
  test::FakeKeychain keychain;
  Endpoints endpoints{"https://oauth.example.test/v1/oauth/token",
                      "https://api.example.test/api/oauth/usage"};
  std::unique_ptr<Store> store;
};

// A keychain whose reads wait until the test opens the gate, to hold a
// loader in the middle of its work.
class GatedKeychain : public test::FakeKeychain {
 public:
  std::optional<std::string> readGenericPassword(const std::string& service) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return FakeKeychain::readGenericPassword(service);
  }
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
};

TEST_F(ClaudeAuthStoreTest, TheFirstCallGivesNothingAndStartsExactlyOneLoader) {
  writeCredentials(credentialsDocument("access-1", "refresh-1", std::nullopt));
  GatedKeychain gated;
  Store gatedStore(environment, clock, transport, gated, endpoints, sleeper);

  EXPECT_EQ(gatedStore.currentAccessToken(), std::nullopt);
  gated.waitUntilEntered();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gatedStore.currentAccessToken(), std::nullopt);
  gated.open();
  gatedStore.waitForIdle();

  EXPECT_EQ(gated.entered(), 1);
  EXPECT_EQ(gatedStore.currentAccessToken(), "access-1");
  EXPECT_EQ(gatedStore.generation(), 1);
  EXPECT_EQ(gated.reads, std::vector<std::string>{kService});
}

TEST_F(ClaudeAuthStoreTest, ACachedTokenLivesThreeHundredSecondsAndNoTokenThirty) {
  struct Case {
    const char* name;
    bool withToken;
    double lifetime;
  };
  for (const Case& c : {Case{"with token", true, 300.0}, Case{"without token", false, 30.0}}) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.withToken) writeCredentials(credentialsDocument("access-1", std::nullopt, std::nullopt));
    std::optional<std::string> expected;
    if (c.withToken) expected = "access-1";

    EXPECT_EQ(load(), expected);
    ASSERT_EQ(keychain.reads.size(), 1u);
    clock.advance(Seconds(c.lifetime));  // exactly the lifetime: still fresh
    EXPECT_EQ(store->currentAccessToken(), expected);
    store->waitForIdle();
    EXPECT_EQ(keychain.reads.size(), 1u);

    clock.advance(Seconds(0.001));  // stale: the cached value, and a reload
    EXPECT_EQ(store->currentAccessToken(), expected);
    store->waitForIdle();
    EXPECT_EQ(keychain.reads.size(), 2u);
  }
}

TEST_F(ClaudeAuthStoreTest, GenerationCountsOnlyNewTokens) {
  writeCredentials(credentialsDocument("access-1", std::nullopt, std::nullopt));
  EXPECT_EQ(load(), "access-1");
  EXPECT_EQ(store->generation(), 1);

  clock.advance(Seconds(301));
  EXPECT_EQ(load(), "access-1");  // the same token again
  EXPECT_EQ(store->generation(), 1);

  std::filesystem::remove(credentialsPath());
  clock.advance(Seconds(301));
  EXPECT_EQ(load(), std::nullopt);  // none published
  EXPECT_EQ(store->generation(), 1);

  writeCredentials(credentialsDocument("access-1", std::nullopt, std::nullopt));
  clock.advance(Seconds(31));
  EXPECT_EQ(load(), "access-1");  // a token after none counts
  EXPECT_EQ(store->generation(), 2);

  writeCredentials(credentialsDocument("access-2", std::nullopt, std::nullopt));
  clock.advance(Seconds(301));
  EXPECT_EQ(load(), "access-2");
  EXPECT_EQ(store->generation(), 3);
}

TEST_F(ClaudeAuthStoreTest, RefreshesWhenAtMostFiveMinutesAreLeft) {
  struct Case {
    const char* name;
    std::optional<double> expiresIn;  // milliseconds from now
    bool refreshes;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, false},
      {"one millisecond more than five minutes", 300001.0, false},
      {"exactly five minutes", 300000.0, true},
      {"expired an hour ago", -3600000.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::optional<double> expiresAt;
    if (c.expiresIn) expiresAt = nowMs() + *c.expiresIn;
    writeCredentials(credentialsDocument("access-old", "refresh-old", expiresAt));
    transport.answer(200, refreshAnswer("access-new", std::nullopt, 28800));

    EXPECT_EQ(load(), c.refreshes ? "access-new" : "access-old");
    EXPECT_EQ(transport.requests.size(), c.refreshes ? 1u : 0u);
  }
}

TEST_F(ClaudeAuthStoreTest, TheRefreshPostsForTheStoredClientAndScopes) {
  struct Case {
    const char* name;
    std::optional<json> clientId;
    json scopes;  // null: no "scopes" member
    json body;    // what is posted beside grant_type and refresh_token
  };
  const std::string kPublic = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
  const Case cases[] = {
      {"no client, two scopes",
       std::nullopt,
       {"user:inference", "user:profile"},
       {{"client_id", kPublic}, {"scope", "user:inference user:profile"}}},
      {"a canonical client of its own",
       "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011",
       nullptr,
       {{"client_id", "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011"}}},
      {"a client id that is no UUID", "sample-mcp-client", json::array(), {{"client_id", kPublic}}},
      {"a UUID without hyphens",
       "0f1e2d3c4b5a69788a9bacbdcedf0011",
       nullptr,
       {{"client_id", kPublic}}},
      {"a client id that is no string",
       7,
       {"user:inference", 5, ""},
       {{"client_id", kPublic}, {"scope", "user:inference"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    json document = json::parse(credentialsDocument("access-old", "refresh-old", nowMs()));
    if (c.clientId) document["claudeAiOauth"]["clientId"] = *c.clientId;
    if (c.scopes.is_null()) {
      document["claudeAiOauth"].erase("scopes");
    } else {
      document["claudeAiOauth"]["scopes"] = c.scopes;
    }
    writeCredentials(document.dump());
    transport.answer(200, refreshAnswer("access-new", std::nullopt, 28800));
    load();

    ASSERT_EQ(transport.requests.size(), 1u);
    const HttpRequest& request = transport.requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://oauth.example.test/v1/oauth/token");
    EXPECT_EQ(request.timeout.count(), 10.0);
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json"},
                                   {"User-Agent", Endpoints::defaultUserAgent()}}));
    json expected = c.body;
    expected["grant_type"] = "refresh_token";
    expected["refresh_token"] = "refresh-old";
    EXPECT_EQ(json::parse(request.body), expected);
  }
}

TEST_F(ClaudeAuthStoreTest, AFailedRefreshKeepsATokenThatHasNotExpired) {
  struct Case {
    const char* name;
    double expiresIn;  // milliseconds from now
    std::optional<HttpResponse> answer;
    bool keepsOld;
  };
  const Case cases[] = {
      {"no answer, four minutes left", 240000.0, std::nullopt, true},
      {"500, four minutes left", 240000.0, HttpResponse{500, {}, "{}"}, true},
      {"not JSON, four minutes left", 240000.0, HttpResponse{200, {}, "<html>"}, true},
      {"JSON array, four minutes left", 240000.0, HttpResponse{200, {}, "[]"}, true},
      {"empty access token, four minutes left", 240000.0,
       HttpResponse{200, {}, refreshAnswer("", "refresh-new", 28800)}, true},
      {"no answer, expired", -1.0, std::nullopt, false},
      {"no answer, expiring this very millisecond", 0.0, std::nullopt, false},
      {"400 invalid_grant, expired", -60000.0,
       HttpResponse{400, {}, R"({"error":"invalid_grant"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::string document = credentialsDocument("access-old", "refresh-old", nowMs() + c.expiresIn);
    writeCredentials(document);
    transport.answers = {c.answer};

    std::optional<std::string> expected;
    if (c.keepsOld) expected = "access-old";
    EXPECT_EQ(load(), expected);
    EXPECT_EQ(test::readFile(credentialsPath()), document);  // nothing saved
  }
}

TEST_F(ClaudeAuthStoreTest, ARefreshedTokenIsSavedToTheFileKeepingEverythingElse) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs() + 1000.0));
  ASSERT_EQ(::chmod(credentialsPath().c_str(), 0640), 0);
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));

  EXPECT_EQ(load(), "access-new");
  EXPECT_EQ(store->generation(), 1);

  json expected = json::parse(credentialsDocument("access-new", "refresh-new", std::nullopt));
  expected["claudeAiOauth"]["expiresAt"] = 1'765'028'800'000;
  EXPECT_EQ(storedDocument(), expected);
  // Whole milliseconds, written as an integer.
  EXPECT_NE(test::readFile(credentialsPath()).find("\"expiresAt\":1765028800000"),
            std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(credentialsPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / ".claude"),
                          std::filesystem::directory_iterator()),
            1);

  // A later load reads the saved credentials back, without a refresh.
  clock.advance(Seconds(301));
  EXPECT_EQ(load(), "access-new");
  EXPECT_EQ(transport.requests.size(), 1u);
}

TEST_F(ClaudeAuthStoreTest, AnAnswerWithoutRotationOrLifetimeKeepsTheOldRefreshTokenAndNoExpiry) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
  transport.answer(200, refreshAnswer("access-new", std::nullopt, std::nullopt));

  EXPECT_EQ(load(), "access-new");
  json oauth = storedDocument()["claudeAiOauth"];
  EXPECT_EQ(oauth["accessToken"], "access-new");
  EXPECT_EQ(oauth["refreshToken"], "refresh-old");
  EXPECT_FALSE(oauth.contains("expiresAt"));  // the stale one is gone
  EXPECT_EQ(oauth["subscriptionType"], "max");
}

TEST_F(ClaudeAuthStoreTest, ALoginThatChangesDuringTheRefreshIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::optional<std::string> meanwhile;  // what Claude Code stores; none: it logs out
    std::optional<std::string> token;      // what the store then hands out
  };
  const Case cases[] = {
      {"another account logs in",
       credentialsDocument("access-other", "refresh-other", nowMs() + 3600000.0), "access-other"},
      {"Claude Code refreshes itself",
       credentialsDocument("access-cc", "refresh-cc", nowMs() + 3600000.0), "access-cc"},
      {"the login is removed from the document", R"({"mcpOAuth":{}})", std::nullopt},
      {"the file is deleted", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
    transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
    transport.during = [&] {
      if (c.meanwhile) {
        writeCredentials(*c.meanwhile);
      } else {
        std::filesystem::remove(credentialsPath());
      }
    };

    EXPECT_EQ(load(), c.token);
    EXPECT_EQ(transport.requests.size(), 1u);
    if (c.meanwhile) {
      EXPECT_EQ(test::readFile(credentialsPath()), *c.meanwhile);
    } else {
      EXPECT_FALSE(std::filesystem::exists(credentialsPath()));
    }
    EXPECT_FALSE(locked());
    // Nothing but the lock's place and the file (if any) is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path() / ".claude"),
                            std::filesystem::directory_iterator()),
              c.meanwhile ? 1 : 0);
  }
}

TEST_F(ClaudeAuthStoreTest, TheRefreshRunsUnderClaudeCodesLockWhichIsReleasedOnEveryPath) {
  struct Case {
    const char* name;
    std::optional<HttpResponse> answer;
  };
  const Case cases[] = {
      {"refreshed", HttpResponse{200, {}, refreshAnswer("access-new", "refresh-new", 28800)}},
      {"refused", HttpResponse{400, {}, R"({"error":"invalid_grant"})"}},
      {"no answer", std::nullopt},
      {"not JSON", HttpResponse{200, {}, "<html>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs() + 60000.0));
    transport.answers = {c.answer};
    bool lockedDuringRequest = false;
    transport.during = [&] { lockedDuringRequest = locked(); };
    load();
    EXPECT_EQ(transport.requests.size(), 1u);
    EXPECT_TRUE(lockedDuringRequest);
    EXPECT_FALSE(locked());
    EXPECT_TRUE(sleeper.sleeps.empty());
  }
}

TEST_F(ClaudeAuthStoreTest, AForeignLockIsWaitedForFiveSecondsThenTheRefreshIsSkipped) {
  struct Case {
    const char* name;
    double expiresIn;  // milliseconds from now
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"four minutes left: the stored token", 240000.0, "access-old"},
      {"expired: none", -1000.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs() + c.expiresIn));
    holdForeignLock(0);  // just made: a live holder
    transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));

    EXPECT_EQ(load(), c.token);
    EXPECT_TRUE(transport.requests.empty());
    EXPECT_EQ(sleeper.sleeps, std::vector<double>(20, 0.25));
    EXPECT_TRUE(locked()) << "another process's lock is not ours to remove";
  }
}

TEST_F(ClaudeAuthStoreTest, ALockOlderThanAMinuteIsTakenOver) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
  holdForeignLock(61);
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
  EXPECT_EQ(load(), "access-new");
  EXPECT_EQ(transport.requests.size(), 1u);
  EXPECT_TRUE(sleeper.sleeps.empty());
  EXPECT_FALSE(locked());
}

TEST_F(ClaudeAuthStoreTest, ATokenRefreshedByAnotherProcessWhileWaitingIsUsedWithoutAPost) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
  holdForeignLock(0);
  const std::string theirs = credentialsDocument("access-cc", "refresh-cc", nowMs() + 28800000.0);
  // The holder (Claude Code) saves its refreshed tokens and lets go.
  sleeper.onSleep = [&] {
    if (sleeper.sleeps.size() == 3) {
      writeCredentials(theirs);
      std::filesystem::remove(lockPath());
    }
  };
  EXPECT_EQ(load(), "access-cc");
  EXPECT_TRUE(transport.requests.empty());
  EXPECT_EQ(test::readFile(credentialsPath()), theirs);
  EXPECT_FALSE(locked());
}

TEST_F(ClaudeAuthStoreTest, WithoutATemporaryFileTheRefreshTokenIsNotSpent) {
  // A link to a file whose name leaves no room for the temporary suffix:
  // the file reads fine, but nothing can be written beside it.
  std::string longName(250, 'c');
  home.write(longName, credentialsDocument("access-old", "refresh-old", nowMs() + 240000.0));
  std::filesystem::create_directories(home.path() / ".claude");
  std::filesystem::create_symlink(home.path() / longName, credentialsPath());
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));

  EXPECT_EQ(load(), "access-old");
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(ClaudeAuthStoreTest, AFailedSaveKeepsTheNewTokensAndWritesThemLater) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
  const std::string before = test::readFile(credentialsPath());
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
  // The temporary file vanishes during the request: the rename must fail.
  transport.during = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".claude")) {
      if (entry.path().filename().string().rfind(".credentials.json.", 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
  };
  std::string logged;
  {
    test::StderrCapture capture;
    EXPECT_EQ(load(), "access-new");
    logged = capture.text();
  }
  EXPECT_EQ(logged,
            "kestrov-ai-usage-plugin: Could not write the refreshed Claude credentials to " +
                credentialsPath() +
                " \u2014 keeping them in memory and trying again on the next load\n");
  EXPECT_EQ(test::readFile(credentialsPath()), before);
  EXPECT_FALSE(locked());

  // The next load writes them, without another refresh.
  transport.during = nullptr;
  clock.advance(Seconds(301));
  EXPECT_EQ(load(), "access-new");
  EXPECT_EQ(transport.requests.size(), 1u);
  json oauth = storedDocument()["claudeAiOauth"];
  EXPECT_EQ(oauth["accessToken"], "access-new");
  EXPECT_EQ(oauth["refreshToken"], "refresh-new");
  EXPECT_FALSE(locked());
}

TEST_F(ClaudeAuthStoreTest, TheWayOutWritesTokensWhoseSaveFailed) {
  struct Case {
    const char* name;
    std::optional<std::string> meanwhile;  // stored before the way out
    const char* refreshToken;              // stored after it
  };
  const Case cases[] = {
      {"unchanged: written", std::nullopt, "refresh-new"},
      {"changed by Claude Code: left alone",
       credentialsDocument("access-cc", "refresh-cc", nowMs() + 3600000.0), "refresh-cc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
    transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
    transport.during = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".claude")) {
        if (entry.path().filename().string().rfind(".credentials.json.", 0) == 0) {
          std::filesystem::remove(entry.path());
        }
      }
    };
    {
      test::StderrCapture quiet;
      EXPECT_EQ(load(), "access-new");
    }
    if (c.meanwhile) writeCredentials(*c.meanwhile);
    store->finishBeforeExit(Seconds(1));
    EXPECT_EQ(storedDocument()["claudeAiOauth"]["refreshToken"], c.refreshToken);
    EXPECT_EQ(transport.requests.size(), 1u);
  }
}

TEST_F(ClaudeAuthStoreTest, ARefusedRefreshWaitsForNewCredentialsOrAnHour) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs() - 1000.0));
  transport.answer(400, R"({"error":"invalid_grant"})");
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(transport.requests.size(), 1u);

  // Reloads every 30 s read the file again but do not post.
  for (int i = 0; i < 3; ++i) {
    clock.advance(Seconds(31));
    EXPECT_EQ(load(), std::nullopt);
  }
  EXPECT_EQ(transport.requests.size(), 1u);

  // Claude Code writes the file again (same content, a new time): a change.
  std::string document = test::readFile(credentialsPath());
  std::filesystem::remove(credentialsPath());
  writeCredentials(document);
  std::filesystem::last_write_time(
      credentialsPath(),
      std::filesystem::last_write_time(credentialsPath()) + std::chrono::seconds(5));
  transport.answer(400, R"({"error":"invalid_grant"})");
  clock.advance(Seconds(31));
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(transport.requests.size(), 2u);

  // Unchanged, an hour later: one more try.
  clock.advance(Seconds(3599));
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_EQ(transport.requests.size(), 2u);
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
  clock.advance(Seconds(31));
  EXPECT_EQ(load(), "access-new");
  EXPECT_EQ(transport.requests.size(), 3u);
}

TEST_F(ClaudeAuthStoreTest, NoAnswerWaitsAMinuteDoublingUpToAnHour) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs() - 1000.0));
  // Loads come every 30 s (no token); the posts follow the waits.
  double elapsed = 0;
  std::vector<double> postedAt;
  transport.during = [&] { postedAt.push_back(elapsed); };
  while (elapsed <= 8000) {
    EXPECT_EQ(load(), std::nullopt);
    clock.advance(Seconds(30.5));
    elapsed += 30.5;
  }
  // 0, then 60 s later (rounded up to the next load), 120, 240, ... 3600.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < postedAt.size(); ++i) gaps.push_back(postedAt[i] - postedAt[i - 1]);
  ASSERT_GE(gaps.size(), 6u);
  const double minimum[] = {60, 120, 240, 480, 960, 1920};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_GE(gaps[i], minimum[i]) << i;
    EXPECT_LT(gaps[i], minimum[i] + 31) << i;
  }
}

TEST_F(ClaudeAuthStoreTest, TheKeychainItemFollowsClaudeConfigDir) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string service;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "Claude Code-credentials"},
      {"blank", "  ", "Claude Code-credentials"},
      {"absolute", "/Users/me/.claude-work", "Claude Code-credentials-1e91dd84"},
      // Hashed as given: a tilde is not expanded first.
      {"tilde", "~/.claude-work", "Claude Code-credentials-250d1b22"},
      // Composed and decomposed forms of "é" are one directory name.
      {"decomposed accent", "/Users/re\u0301my/.claude", "Claude Code-credentials-d162ded4"},
      {"composed accent", "/Users/r\u00e9my/.claude", "Claude Code-credentials-d162ded4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.value) environment.variables["CLAUDE_CONFIG_DIR"] = *c.value;
    EXPECT_EQ(store->keychainService(), c.service);
  }

  // The store reads that item, and never the unsuffixed one of another login.
  fresh();
  environment.variables["CLAUDE_CONFIG_DIR"] = "/Users/me/.claude-work";
  keychain.items[kService] = credentialsDocument("access-default", std::nullopt, std::nullopt);
  EXPECT_EQ(load(), std::nullopt);
  keychain.items["Claude Code-credentials-1e91dd84"] =
      credentialsDocument("access-work", std::nullopt, std::nullopt);
  clock.advance(Seconds(31));
  EXPECT_EQ(load(), "access-work");
  EXPECT_EQ(keychain.reads, (std::vector<std::string>(2, "Claude Code-credentials-1e91dd84")));
}

TEST_F(ClaudeAuthStoreTest, ARejectedTokenIsRefreshedByTheNextLoad) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", std::nullopt));
  transport.answer(200, refreshAnswer("access-new", std::nullopt, 28800));
  EXPECT_EQ(load(), "access-old");  // no expiry: handed out as it is
  EXPECT_TRUE(transport.requests.empty());

  store->discardToken("some-other-token");  // not the cached one: nothing changes
  EXPECT_EQ(store->currentAccessToken(), "access-old");

  store->discardToken("access-old");
  EXPECT_EQ(store->currentAccessToken(), std::nullopt);  // and a loader starts
  store->waitForIdle();
  EXPECT_EQ(store->currentAccessToken(), "access-new");
  EXPECT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(store->generation(), 2);
}

// A keychain whose saves wait until the test opens the gate, to hold a loader
// between publishing a refreshed token and finishing its work.
class GatedSaveKeychain : public test::FakeKeychain {
 public:
  void saveGenericPassword(const std::string& service, const std::string& data) override {
    {
      std::unique_lock lock(mutex_);
      saving_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    FakeKeychain::saveGenericPassword(service, data);
  }
  void waitUntilSaving() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return saving_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool saving_ = false;
};

TEST_F(ClaudeAuthStoreTest, ARefreshedTokenIsSavedBeforeItIsHandedOut) {
  GatedSaveKeychain gated;
  gated.items[kService] = credentialsDocument("access-old", "refresh-old", nowMs());
  std::filesystem::create_directories(home.path() / ".claude");  // where the lock goes
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
  Store gatedStore(environment, clock, transport, gated, endpoints, sleeper);

  EXPECT_EQ(gatedStore.currentAccessToken(), std::nullopt);
  gated.waitUntilSaving();
  EXPECT_TRUE(locked()) << "the save happens under the lock";
  EXPECT_EQ(gatedStore.currentAccessToken(), std::nullopt) << "handed out before it was saved";
  EXPECT_EQ(gatedStore.generation(), 0);
  gated.open();
  gatedStore.waitForIdle();

  EXPECT_EQ(gatedStore.currentAccessToken(), "access-new");
  EXPECT_EQ(gatedStore.generation(), 1);
  EXPECT_FALSE(locked());
}

TEST_F(ClaudeAuthStoreTest, ARejectedTokenWithoutRefreshTokenIsHandedOutAgain) {
  writeCredentials(credentialsDocument("access-old", std::nullopt, std::nullopt));
  EXPECT_EQ(load(), "access-old");
  store->discardToken("access-old");
  EXPECT_EQ(load(), "access-old");
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(ClaudeAuthStoreTest, ARejectedTokenWhoseRefreshFailsGivesNothing) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs() + 3600000.0));
  EXPECT_EQ(load(), "access-old");
  store->discardToken("access-old");
  transport.noAnswer();
  EXPECT_EQ(load(), std::nullopt);
}

TEST_F(ClaudeAuthStoreTest, TheKeychainComesFirstAndGetsTheRefreshedCredentials) {
  keychain.items[kService] = credentialsDocument("access-keychain", "refresh-k", nowMs());
  std::string fileDocument = credentialsDocument("access-file", "refresh-f", std::nullopt);
  writeCredentials(fileDocument);
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));

  EXPECT_EQ(load(), "access-new");
  ASSERT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(json::parse(transport.requests[0].body)["refresh_token"], "refresh-k");
  ASSERT_EQ(keychain.saves.size(), 1u);
  EXPECT_EQ(keychain.saves[0].first, kService);
  json saved = json::parse(keychain.saves[0].second);
  EXPECT_EQ(saved["claudeAiOauth"]["accessToken"], "access-new");
  EXPECT_EQ(saved["claudeAiOauth"]["scopes"], json({"user:inference", "user:profile"}));
  EXPECT_TRUE(saved.contains("mcpOAuth"));
  EXPECT_EQ(test::readFile(credentialsPath()), fileDocument);
}

TEST_F(ClaudeAuthStoreTest, AKeychainItemWithoutCredentialsFallsBackToTheFile) {
  const char* items[] = {"not json", "[]", R"({"claudeAiOauth":{"accessToken":""}})",
                         R"({"mcpOAuth":{}})"};
  for (const char* item : items) {
    SCOPED_TRACE(item);
    fresh();
    keychain.items[kService] = item;
    writeCredentials(credentialsDocument("access-file", std::nullopt, std::nullopt));
    EXPECT_EQ(load(), "access-file");
  }
}

TEST_F(ClaudeAuthStoreTest, DocumentsWithoutUsableCredentialsGiveNothing) {
  struct Case {
    const char* name;
    const char* document;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"not JSON", "{", std::nullopt},
      {"top level array", R"([{"claudeAiOauth":{"accessToken":"a"}}])", std::nullopt},
      {"no claudeAiOauth", R"({"mcpOAuth":{}})", std::nullopt},
      {"claudeAiOauth not an object", R"({"claudeAiOauth":"a"})", std::nullopt},
      {"access token a number", R"({"claudeAiOauth":{"accessToken":5}})", std::nullopt},
      {"empty access token", R"({"claudeAiOauth":{"accessToken":""}})", std::nullopt},
      // Ill-typed optional members count as absent: no refresh, no expiry.
      {"odd refresh token and expiry",
       R"({"claudeAiOauth":{"accessToken":"a","refreshToken":7,"expiresAt":"soon"}})", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    writeCredentials(c.document);
    EXPECT_EQ(load(), c.token);
    EXPECT_TRUE(transport.requests.empty());
  }
}

TEST_F(ClaudeAuthStoreTest, TheCredentialsFileFollowsClaudeConfigDir) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string path;  // "HOME" stands for the home directory
  };
  const Case cases[] = {
      {"unset", std::nullopt, "HOME/.claude/.credentials.json"},
      {"empty", "", "HOME/.claude/.credentials.json"},
      {"three spaces", "   ", "HOME/.claude/.credentials.json"},
      {"tab and no-break space", "\t\u00a0", "HOME/.claude/.credentials.json"},
      {"tilde", "~/config/claude", "HOME/config/claude/.credentials.json"},
      {"absolute with slash", "/etc/claude/", "/etc/claude//.credentials.json"},
      {"blanks around kept", " /x ", " /x /.credentials.json"},
      {"commas not split", "/a,/b", "/a,/b/.credentials.json"},
      {"line feed is not blank", "\n", "\n/.credentials.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEnvironment env;
    env.home = "/home/tester";
    if (c.value) env.variables["CLAUDE_CONFIG_DIR"] = *c.value;
    Store configured(env, clock, transport, keychain, endpoints, sleeper);
    std::string expected = c.path;
    if (expected.rfind("HOME", 0) == 0) expected.replace(0, 4, "/home/tester");
    EXPECT_EQ(configured.credentialsFilePath(), expected);
  }
}

TEST_F(ClaudeAuthStoreTest, ATildeConfigDirIsReadUnderTheHomeDirectory) {
  environment.variables["CLAUDE_CONFIG_DIR"] = "~/elsewhere";
  home.write("elsewhere/.credentials.json",
             credentialsDocument("access-elsewhere", std::nullopt, std::nullopt));
  writeCredentials(credentialsDocument("access-default", std::nullopt, std::nullopt));
  EXPECT_EQ(load(), "access-elsewhere");
}

}  // namespace
}  // namespace kestrov
