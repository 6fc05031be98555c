/*
 * Starts a scripted fake plug-in through DevAgent and checks the handshake, widget reads, raw
 * writes, error reports, timeouts and exit reports. Each test picks the fake's behaviour through
 * the FAKE_PLUGIN_MODE variable that the fixture's options place in the plug-in's environment.
 * Calls follow the protocol's order: acceptHello, then sendReady or sendError, then reads, then
 * finish, which yields the PluginExit that the tests inspect. errorOf turns a thrown AgentError
 * into its message so that the text can be matched.
 */
#include "devagent/DevAgent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/TempDir.hpp"

namespace kestrov::devagent {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

// Drives the scripted fake plug-in; each test picks its behaviour.
class DevAgentTest : public testing::Test {
 protected:
  // Serves as the plug-in's working directory and lasts for one test.
  test::TempDir dir;

  // The plug-in path comes from a build macro; the environment carries only the mode, and each
  // call gets a fresh set that a test may extend.
  AgentOptions options(const std::string& mode, milliseconds timeout = milliseconds(5000)) {
    AgentOptions o;
    o.plugin = KESTROV_FAKE_PLUGIN_PATH;
    o.workingDirectory = dir.path();
    o.environment = {{"FAKE_PLUGIN_MODE", mode}};
    o.timeout = timeout;
    return o;
  }

  // Returns "(no error)" when the action completes, so an expected message fails visibly;
  // exceptions other than AgentError propagate to the test.
  static std::string errorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const AgentError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(DevAgentTest, CompletesTheHandshakeReadsEveryWidgetAndSeesACleanExit) {
  auto o = options("serve");
  // Relative to the agent's directory, not to the plug-in's working directory.
  o.plugin = std::filesystem::relative(o.plugin);
  DevAgent agent(o);
  // The hello is checked first, then the catalog it announced, and only then is the plug-in told
  // to serve.
  const auto& hello = agent.acceptHello();
  EXPECT_EQ(hello["payload"]["providerId"], "fake");
  ASSERT_EQ(agent.catalog().size(), 2u);
  agent.sendReady();

  auto replies = agent.readAllWidgets();
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) EXPECT_EQ(reply["payload"]["value"]["state"], "unknown");
  // Distinct replyTo values show that each reply answers its own read request.
  EXPECT_NE(replies[0]["replyTo"], replies[1]["replyTo"]);

  auto exit = agent.finish();
  EXPECT_TRUE(exit.clean()) << exit.describe();
  EXPECT_EQ(exit.describe(), "exited with status 0");
  EXPECT_EQ(exit.standardError, "");
}

TEST_F(DevAgentTest, SendsRawBytesAndSeesThePluginCloseAfterALineThatIsNotJson) {
  DevAgent agent(options("serve"));
  agent.acceptHello();
  // The answer to the hello and a request in one write, then a broken line.
  auto request = makeEnvelope("ping");
  // The ping is answered with an error reply, and the non-JSON line gets no reply at all, so the
  // next read sees the end of the stream.
  agent.sendRaw(makeEnvelope("provider_ready").dump() + "\n" + request.dump() + "\nnot json\n");
  auto reply = agent.readJson();
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["replyTo"], request["id"]);
  EXPECT_EQ(agent.readLine(), std::nullopt);
  EXPECT_TRUE(agent.finish().clean());
}

TEST_F(DevAgentTest, AMalformedHelloIsReportedAndThePluginStopped) {
  auto o = options("serve");
  o.environment.emplace_back(
      "FAKE_HELLO",
      R"({"id":"0123456789abcdef0123456789abcdef","type":"provider_hello","ts":1,)"
      R"("replyTo":null,"payload":{"protocolVersion":2,"providerId":"x","catalog":[]}})");
  DevAgent agent(o);
  EXPECT_THAT(errorOf([&] { agent.acceptHello(); }),
              HasSubstr("malformed provider_hello: payload.protocolVersion is 2, not 1"));
  // Signal 0 only probes whether the pid still exists, so a nonzero result means the plug-in was
  // stopped.
  EXPECT_NE(kill(agent.pluginPid(), 0), 0) << "the plug-in still runs";
}

TEST_F(DevAgentTest, APluginThatEndsBeforeConnectingIsReportedWithItsStandardError) {
  DevAgent agent(options("exit"));
  EXPECT_EQ(errorOf([&] { agent.acceptHello(); }),
            "the plug-in exited with status 3 before connecting; its standard error: "
            "fake plug-in: giving up");
}

// Three silences with a 100 ms bound: the fake never connects, connects but sends no line, or
// lingers after ready until finish ends it with SIGTERM.
TEST_F(DevAgentTest, SilenceIsBoundedByTheTimeout) {
  {
    DevAgent agent(options("never-connect", milliseconds(100)));
    EXPECT_EQ(errorOf([&] { agent.acceptHello(); }), "the plug-in did not connect within 100 ms");
  }
  {
    DevAgent agent(options("silent", milliseconds(100)));
    EXPECT_THAT(errorOf([&] { agent.acceptHello(); }),
                HasSubstr("no provider_hello: no complete line from the plug-in within 100 ms"));
  }
  {
    DevAgent agent(options("linger", milliseconds(100)));
    agent.acceptHello();
    agent.sendReady();
    auto exit = agent.finish();
    EXPECT_TRUE(exit.timedOut);
    EXPECT_EQ(exit.status.signal, SIGTERM);
    EXPECT_FALSE(exit.clean());
  }
}

TEST_F(DevAgentTest, AReplyToAnotherRequestIsCaught) {
  DevAgent agent(options("wrong-reply-to"));
  agent.acceptHello();
  agent.sendReady();
  // "1 of 2" names the first of the two widget reads in the catalog.
  EXPECT_THAT(errorOf([&] { agent.readAllWidgets(); }),
              HasSubstr("bad reply to request 1 of 2 (read): the reply's replyTo is"));
}

TEST_F(DevAgentTest, AnythingOnStandardOutputMakesTheExitUnclean) {
  DevAgent agent(options("stdout"));
  agent.acceptHello();
  agent.sendReady();
  auto exit = agent.finish();
  EXPECT_EQ(exit.status.exitStatus, 0);
  EXPECT_EQ(exit.standardOutput, "oops\n");
  EXPECT_FALSE(exit.clean());
  // "oops\n" is 5 bytes; an exit status of 0 is not clean while standard output holds anything.
  EXPECT_THAT(exit.describe(), HasSubstr("wrote 5 bytes to standard output"));
}

TEST_F(DevAgentTest, RefusingTheHelloEndsThePlugin) {
  DevAgent agent(options("serve"));
  agent.acceptHello();
  agent.sendError("busy", "try later");
  auto exit = agent.finish();
  EXPECT_EQ(exit.status.exitStatus, 1);
  EXPECT_THAT(exit.standardError, HasSubstr("fake plug-in: rejected:"));
}

TEST_F(DevAgentTest, PassesTheEnvironmentAndTheWorkingDirectory) {
  // The fake ends at once without KESTROV_SOCKET, with status 5.
  auto o = options("serve");
  // A nullopt value removes the variable from the plug-in's environment.
  o.environment.emplace_back("KESTROV_SOCKET", std::nullopt);
  DevAgent agent(o);
  EXPECT_THAT(errorOf([&] { agent.acceptHello(); }), HasSubstr("exited with status 5"));

  auto missing = options("serve");
  missing.workingDirectory = dir.path() / "absent";
  // The constructor itself throws here, so a missing directory or executable is reported before
  // any handshake.
  EXPECT_THAT(errorOf([&] { DevAgent{missing}; }), HasSubstr("cannot enter the working directory"));
  missing = options("serve");
  missing.plugin = dir.path() / "no-such-plugin";
  EXPECT_THAT(errorOf([&] { DevAgent{missing}; }), HasSubstr("cannot start"));
}

}  // namespace
}  // namespace kestrov::devagent
