#include "quota/ClaudeAuthStore.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "fakes/FakeHttpTransport.hpp"
#include "fakes/FakeKeychain.hpp"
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

class ClaudeAuthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.home = home.path().string();
    store = std::make_unique<Store>(environment, clock, transport, keychain, endpoints);
  }

  // A new store over empty fakes and no credentials file, for the next row
  // of a table.
  void fresh() {
    store.reset();
    transport = test::FakeHttpTransport();
    keychain = test::FakeKeychain();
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
  test::FakeHttpTransport transport;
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
  Store gatedStore(environment, clock, transport, gated, endpoints);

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

TEST_F(ClaudeAuthStoreTest, TheRefreshPostsTheRefreshTokenForTheFixedClient) {
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
  transport.answer(200, refreshAnswer("access-new", std::nullopt, 28800));
  load();

  ASSERT_EQ(transport.requests.size(), 1u);
  const HttpRequest& request = transport.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://oauth.example.test/v1/oauth/token");
  EXPECT_EQ(request.timeout.count(), 10.0);
  EXPECT_EQ(
      request.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(json::parse(request.body),
            (json{{"grant_type", "refresh_token"},
                  {"refresh_token", "refresh-old"},
                  {"client_id", "1b0c96c0-4b86-5b3b-0c0a-77f2f7e76d14"}}));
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
  EXPECT_EQ(store->generation(), 1);  // published before the save, and once more after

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

TEST_F(ClaudeAuthStoreTest, ANewCredentialsFileIsPrivate) {
  // The file disappears between the load and the save: the new one is 0600.
  class DeletingTransport : public test::FakeHttpTransport {
   public:
    std::string path;
    std::optional<HttpResponse> synchronousData(const HttpRequest& request) override {
      std::filesystem::remove(path);
      return FakeHttpTransport::synchronousData(request);
    }
  } deleting;
  deleting.path = credentialsPath();
  deleting.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
  writeCredentials(credentialsDocument("access-old", "refresh-old", nowMs()));
  Store fileStore(environment, clock, deleting, keychain, endpoints);

  fileStore.currentAccessToken();
  fileStore.waitForIdle();
  struct stat info {};
  ASSERT_EQ(::stat(credentialsPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(storedDocument()["claudeAiOauth"]["accessToken"], "access-new");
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

TEST_F(ClaudeAuthStoreTest, ATokenRejectedWhileTheLoaderSavesItIsNotHandedOutAgain) {
  GatedSaveKeychain gated;
  gated.items[kService] = credentialsDocument("access-old", "refresh-old", nowMs());
  transport.answer(200, refreshAnswer("access-new", "refresh-new", 28800));
  transport.answer(200, refreshAnswer("access-newer", "refresh-newer", 28800));
  Store gatedStore(environment, clock, transport, gated, endpoints);

  EXPECT_EQ(gatedStore.currentAccessToken(), std::nullopt);
  gated.waitUntilSaving();
  // The refreshed token is out before the save ends, and the usage endpoint
  // refuses it at once.
  EXPECT_EQ(gatedStore.currentAccessToken(), "access-new");
  gatedStore.discardToken("access-new");
  gated.open();
  gatedStore.waitForIdle();

  // The end of that load must not bring the refused token back (nor count it
  // as a new one); the next call starts a load, which refreshes it.
  EXPECT_EQ(gatedStore.generation(), 1);
  EXPECT_EQ(gatedStore.currentAccessToken(), std::nullopt);
  gatedStore.waitForIdle();
  EXPECT_EQ(gatedStore.currentAccessToken(), "access-newer");
  EXPECT_EQ(gatedStore.generation(), 2);
  ASSERT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(json::parse(transport.requests[1].body)["refresh_token"], "refresh-new");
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
    Store configured(env, clock, transport, keychain, endpoints);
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
