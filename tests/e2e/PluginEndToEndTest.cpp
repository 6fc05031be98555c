// The real plug-in binary, started the way the agent starts it, driven by the
// development agent: start-up failures, the handshake, replies and the exit.
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devagent/DevAgent.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

using devagent::AgentOptions;
using devagent::DevAgent;
using devagent::PluginExit;
using nlohmann::json;
using testing::HasSubstr;

// Every failure line the plug-in prints starts with this text, and expectFailure checks that the
// whole of standard error is this text, the expected line and one line feed.
const std::string kPrefix = "kestrov-ai-usage-plugin: ";

class PluginEndToEndTest : public testing::Test {
 protected:
  // A fresh private directory for each test, used as HOME in options(), so the plug-in finds no
  // login or OpenCode data there.
  test::TempDir home;

  // The plug-in in the source tree (which holds locales/), with a private
  // home and no data sources, so it reads nothing of the machine's user.
  AgentOptions options() const {
    AgentOptions o;
    o.plugin = KESTROV_PLUGIN_PATH;
    o.workingDirectory = KESTROV_SOURCE_DIR;
    o.environment = {{"HOME", home.path().string()},
                     {"KESTROV_LOCALE", std::nullopt},
                     {"CLAUDE_CONFIG_DIR", std::nullopt},
                     {"XDG_CONFIG_HOME", std::nullopt},
                     {"XDG_DATA_HOME", std::nullopt},
                     {"OPENCODE_DATA_DIR", std::nullopt},
                     {"KESTROV_AI_USAGE_OAUTH_BASE_URL", std::nullopt},
                     {"KESTROV_AI_USAGE_API_BASE_URL", std::nullopt},
                     {"KESTROV_AI_USAGE_PRICES", std::nullopt}};
    o.timeout = std::chrono::seconds(10);
    return o;
  }

  // Checks three things: exit status 1, standard error exactly one prefixed line, and nothing at
  // all on standard output.
  static void expectFailure(const PluginExit& exit, const std::string& line) {
    EXPECT_EQ(exit.status.exitStatus, 1) << exit.describe();
    EXPECT_EQ(exit.standardError, kPrefix + line + "\n");
    EXPECT_EQ(exit.standardOutput, "");
  }
};

TEST_F(PluginEndToEndTest, StartFailuresPrintOneLineAndExitOne) {
  test::TempDir incomplete;
  // The English catalog has every key except "widget.opencode.hint", which is what the "catalog
  // text missing" case expects to be reported.
  incomplete.write("locales/en.json", R"({"category.aiUsage":"AI","widget.claude.name":"C",)"
                                      R"("widget.claude.hint":"h","widget.opencode.name":"O"})");
  // The value 1 is a number, not a string, so this German catalog fails the flat string map check.
  incomplete.write("locales/de.json", R"({"a":1})");
  // A price row whose prices array is empty, matching the "rows[0].prices: expected a non-empty
  // array" message.
  incomplete.write("prices.json", R"({"rows": [{"keys": ["claude-x"], "prices": []}]})");
  // One byte more than the platform's socket address holds.
  const std::size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
  // With a 108-byte sun_path, limit is 107 and the path is "/tmp/" (5 bytes) plus 103 's', so 108
  // bytes, one past the limit.
  std::string longPath = "/tmp/" + std::string(limit - 4, 's');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string workingDirectory;
    std::string line;  // empty: only the prefix is checked, the rest is the platform's text
  };
  const std::string src = KESTROV_SOURCE_DIR;
  // The incomplete tree is the working directory for the catalog cases, and the prefix for paths
  // that do not exist, such as none.sock and none.json.
  const std::string other = incomplete.path().string();
  // In the line-feed case the expected line shows the line feed as \x0a, so the forged prefix
  // stays inside one line and standard error still holds a single line.
  const Case cases[] = {
      {"no socket variable",
       {{"KESTROV_SOCKET", std::nullopt}},
       src,
       "KESTROV_SOCKET is not set \xE2\x80\x94 this program is meant to be launched by the "
       "Kestrov agent, not run directly. See docs/PROTOCOL.md."},
      {"socket path too long",
       {{"KESTROV_SOCKET", longPath}},
       src,
       "socket path longer than " + std::to_string(limit) + " bytes: " + longPath},
      {"nobody listening",
       {{"KESTROV_SOCKET", other + "/none.sock"}},
       src,
       "connect() failed: No such file or directory"},
      {"locale file missing",
       {{"KESTROV_LOCALE", "xx"}},
       src,
       src + "/locales/xx.json: No such file or directory"},
      {"locale name with a line feed",
       {{"KESTROV_LOCALE", "xx\n" + kPrefix + "forged"}},
       src,
       src + "/locales/xx\\x0a" + kPrefix + "forged.json: No such file or directory"},
      {"locale file not flat",
       {{"KESTROV_LOCALE", "de"}},
       other,
       "locales/de.json is not a flat string map"},
      {"catalog text missing",
       {},
       other,
       "locales/en.json has no text for the key \"widget.opencode.hint\""},
      {"price file malformed",
       {{"KESTROV_AI_USAGE_PRICES", other + "/prices.json"}},
       src,
       "KESTROV_AI_USAGE_PRICES file '" + other +
           "/prices.json': rows[0].prices: expected a non-empty array"},
      {"price file missing",
       {{"KESTROV_AI_USAGE_PRICES", other + "/none.json"}},
       src,
       "KESTROV_AI_USAGE_PRICES file '" + other + "/none.json': not found"},
      {"endpoint override not https",
       {{"KESTROV_AI_USAGE_API_BASE_URL", "http://example.test"}},
       src,
       ""},
  };
  // Each case starts its own agent and calls finish without a handshake, because the plug-in must
  // fail during start-up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o = options();
    o.workingDirectory = c.workingDirectory;
    for (const auto& variable : c.environment) o.environment.push_back(variable);
    // Extra variables are appended after the defaults from options(), so a case can repeat a name
    // such as KESTROV_LOCALE with its own value.
    DevAgent agent(o);
    PluginExit exit = agent.finish();
    // For the https case the wording after the prefix is not fixed, so the test checks only the
    // exit status, that the variable is named, and that there is exactly one line feed.
    if (c.line.empty()) {
      EXPECT_EQ(exit.status.exitStatus, 1);
      EXPECT_THAT(exit.standardError, HasSubstr(kPrefix + "KESTROV_AI_USAGE_API_BASE_URL"));
      EXPECT_EQ(std::count(exit.standardError.begin(), exit.standardError.end(), '\n'), 1);
    } else {
      expectFailure(exit, c.line);
    }
  }
}

TEST_F(PluginEndToEndTest, HandshakeFailuresPrintOneLineAndExitOne) {
  struct Case {
    const char* answer;  // nullptr: close without answering
    const char* line;
  };
  // The first answer has a code but no message, and the expected line shows '?' in the message's
  // place after the dash.
  const Case cases[] = {
      {R"({"id":"a","type":"error","payload":{"code":"busy"}})"
       "\n",
       "agent rejected provider_hello: busy \xE2\x80\x94 ?"},
      {R"({"id":"a","type":"read","payload":{"widget":{"metric":"claude"}}})"
       "\n",
       "expected provider_ready, got 'read'"},
      {R"({"id":"a","ts":1})"
       "\n",
       "malformed line: missing 'id' or 'type'"},
      {"[]\n", "malformed line: not a JSON object"},
      {nullptr, "agent closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DevAgent agent(options());
    // Each case first takes the plug-in's provider_hello, so the failure happens at the reply to
    // the handshake.
    agent.acceptHello();
    if (c.answer) agent.sendRaw(c.answer);
    expectFailure(agent.finish(), c.line);
  }
}

TEST_F(PluginEndToEndTest, AnnouncesTheLocalizedCatalogAndAnswersBothWidgets) {
  AgentOptions o = options();
  // Uses the German catalog from the source tree's locales/, which the widget name check on
  // catalog[0] depends on.
  o.environment.emplace_back("KESTROV_LOCALE", "de");
  DevAgent agent(o);
  const json& hello = agent.acceptHello();
  EXPECT_EQ(hello["payload"]["providerId"], "ai-usage");
  const json& catalog = agent.catalog();
  // The catalog holds exactly two widgets, with claude first and opencode second.
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0]["id"], "ai-usage.claude");
  EXPECT_EQ(catalog[0]["name"], "Claude-Nutzung");
  EXPECT_EQ(catalog[1]["metric"], "opencode");
  agent.sendReady();

  // No login and no OpenCode data in the private home: both say "no data".
  for (const json& reply : agent.readAllWidgets()) {
    EXPECT_EQ(reply["type"], "value");
    EXPECT_EQ(reply["payload"], (json{{"value", {{"state", "unknown"}}}}));
  }
  PluginExit exit = agent.finish();
  // A run without errors must end cleanly and print nothing on standard error.
  EXPECT_TRUE(exit.clean()) << exit.describe();
  EXPECT_EQ(exit.standardError, "");
}

TEST_F(PluginEndToEndTest, PipelinedRequestsAreAnsweredInOrderWithExactErrors) {
  DevAgent agent(options());
  agent.acceptHello();
  struct Case {
    json payload;
    const char* type;
    json reply;
  };
  // Each case pairs a request with its exact reply payload. They cover an unknown metric, a
  // missing metric, a widget that is not an object, an action on a widget that has none, an invoke
  // without an action, and an unknown message type.
  const Case cases[] = {
      {{{"widget", {{"id", "ai-usage.opencode"}, {"metric", "opencode"}}}},
       "read",
       {{"value", {{"state", "unknown"}}}}},
      {{{"widget", {{"id", "ai-usage.nope"}, {"metric", "nope"}}}},
       "read",
       {{"code", "unknown_widget"}, {"message", "Unknown AI-usage widget 'ai-usage.nope'."}}},
      {{{"widget", {{"id", "ai-usage.claude"}}}},
       "read",
       {{"code", "internal"}, {"message", "read request without a 'metric'"}}},
      {{{"widget", "claude"}},
       "read",
       {{"code", "internal"}, {"message", "read request without a 'widget'"}}},
      {{{"widget", json::object()}, {"action", "refresh"}},
       "invoke",
       {{"code", "action_not_allowed"}, {"message", "This widget has no actions."}}},
      {{{"widget", json::object()}},
       "invoke",
       {{"code", "internal"}, {"message", "invoke request without 'widget'/'action'"}}},
      {json::object(),
       "ping",
       {{"code", "internal"}, {"message", "unexpected message type 'ping'"}}},
  };
  // provider_ready and every request in one write: the plug-in must serve
  // them all from its buffer, in order.
  std::string chunk = R"({"id":"ready","type":"provider_ready"})"
                      "\n";
  // makeEnvelope assigns each request its id, so the ids are kept to match each reply's replyTo.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    json request = devagent::makeEnvelope(c.type, c.payload);
    ids.push_back(request["id"]);
    // Requests end in \r\n while provider_ready ends in \n, so the single buffer mixes both line
    // endings and still expects a reply to every request.
    chunk += request.dump() + "\r\n";
  }
  agent.sendRaw(chunk);
  // Replies are read one at a time and must come back in the order the requests were sent.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].type + std::string(" ") + cases[i].payload.dump());
    json reply = agent.readJson();
    EXPECT_EQ(reply["replyTo"], ids[i]);
    EXPECT_EQ(reply["payload"], cases[i].reply);
  }
  // A line that is not a message ends the conversation quietly.
  agent.sendRaw("not json\n");
  // std::nullopt means the stream ends with no reply to the bad line.
  EXPECT_EQ(agent.readLine(), std::nullopt);
  PluginExit exit = agent.finish();
  // Ending on a non-message line still counts as a clean exit, with nothing on standard error.
  EXPECT_TRUE(exit.clean()) << exit.describe();
  EXPECT_EQ(exit.standardError, "");
}

}  // namespace
}  // namespace kestrov
