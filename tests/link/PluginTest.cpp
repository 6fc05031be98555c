/*
 * Exercises Plugin's line-based JSON conversation with an agent. The fixture points the
 * environment's socket variable at a test socket, runs plugin.run() on a second thread, and plays
 * the agent by reading and writing whole lines. A conversation opens with the plug-in's
 * provider_hello, answered by provider_ready. After that, each read or invoke request gets exactly
 * one reply whose replyTo echoes the request's id. The read callback picks its behaviour from the
 * widget's metric, so one plug-in can show success, thrown errors, PluginError and unencodable
 * values. Tests end by closing the peer, which must let run() return so the thread can be joined.
 */
#include "link/Plugin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "link/PluginError.hpp"
#include "link/ProtocolError.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "support/AgentSocket.hpp"
#include "support/StderrCapture.hpp"

namespace kestrov {
namespace {

using nlohmann::json;

// Runs a Plugin on a thread against an in-test agent socket.
class PluginTest : public ::testing::Test {
 protected:
  test::AgentSocket agent;
  test::FakeEnvironment env;
  std::thread thread;
  std::string failure;  // the text run() failed with, if it did
  // Set by the plug-in thread once run() has returned or thrown; read it only after the thread is
  // joined.
  bool finished = false;
  // Filled from the plug-in thread by the invoke callback; tests read it only after every reply
  // has arrived.
  std::vector<json> invokedArgs;

  // A one-entry catalog that the hello must carry back unchanged in its payload.
  json catalog = json::array({{{"id", "w"}}});

  void start() {
    // Must be set before the thread starts, because run() takes the socket path from env.
    env.variables["KESTROV_SOCKET"] = agent.path();
    thread = std::thread([this] {
      Plugin plugin(
          "prov", catalog,
          [](const json& widget) -> json {
            // The metric chooses the outcome. 'boom' throws a plain exception, 'nan' returns NaN
            // (expected to be answered as not valid JSON), and 'refuse' throws PluginError. Any
            // other metric echoes the widget back under 'echo'.
            std::string metric = widget.value("metric", "");
            if (metric == "boom") throw std::runtime_error("disk on fire");
            if (metric == "nan") return {{"value", std::nan("")}};
            if (metric == "refuse") throw PluginError("unknown_widget", "nope");
            return {{"state", "ok"}, {"echo", widget}};
          },
          [this](const json&, const std::string&, const json& args) -> json {
            invokedArgs.push_back(args);
            throw PluginError("action_not_allowed", "This widget has no actions.");
          });
      // The exception is caught as text rather than left to escape the thread, where an uncaught
      // exception would call std::terminate.
      try {
        plugin.run(env);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      finished = true;
    });
    // Waits for the plug-in to connect before any line is read or written.
    ASSERT_TRUE(agent.accept());
  }

  // Reads and parses one line. If no line comes, it records a failure and returns null JSON, so
  // the caller's expectations fail instead of parse() throwing.
  json readJson() {
    auto line = agent.readLine();
    EXPECT_TRUE(line.has_value()) << "no line from the plug-in";
    return line ? json::parse(*line) : json();
  }

  // Completes the opening exchange so that a test starts with the plug-in already serving
  // requests.
  void handshake() {
    start();
    json hello = readJson();
    EXPECT_EQ(hello["type"], "provider_hello");
    agent.write(R"({"id":"r0","type":"provider_ready"})" "\n");
  }

  // Closing the agent's end is what makes run() return; the join then waits for the thread to set
  // failure and finished.
  void finish() {
    agent.closePeer();
    thread.join();
  }

  // Joins any thread a test left running, so that std::thread's destructor is never reached while
  // joinable, which would terminate.
  void TearDown() override {
    if (thread.joinable()) finish();
  }
};

TEST_F(PluginTest, HelloCarriesVersionProviderAndCatalog) {
  start();
  json hello = readJson();
  EXPECT_EQ(hello["type"], "provider_hello");
  EXPECT_TRUE(hello["replyTo"].is_null());
  EXPECT_EQ(hello["payload"], (json{{"protocolVersion", 1}, {"providerId", "prov"},
                                    {"catalog", catalog}}));
  // Only the id's length is fixed; its content isn't checked.
  EXPECT_EQ(hello["id"].get<std::string>().size(), 32u);
  agent.write(R"({"id":"r0","type":"provider_ready"})" "\n");
  finish();
  EXPECT_EQ(failure, "") << "closing after the handshake ends run() normally";
}

// Each case gets its own socket and a plug-in with null callbacks, since the handshake fails
// before any callback could run.
TEST_F(PluginTest, HandshakeFailuresNameWhatTheAgentAnswered) {
  struct Case {
    const char* answer;  // written after the hello; nullptr closes the socket
    const char* failure;
  };
  // An error with no message, or with a non-string code, shows '?' in that place. An unterminated
  // ready line fails like a socket closed with no answer.
  const Case cases[] = {
      {R"({"id":"a","type":"error","payload":{"code":"busy"}})" "\n",
       "agent rejected provider_hello: busy \xE2\x80\x94 ?"},
      {R"({"id":"a","type":"error","payload":{"code":"c","message":"m"}})" "\n",
       "agent rejected provider_hello: c \xE2\x80\x94 m"},
      {R"({"id":"a","type":"error","payload":{"code":5}})" "\n",
       "agent rejected provider_hello: ? \xE2\x80\x94 ?"},
      {R"({"id":"a","type":"read","payload":{"widget":{}}})" "\n",
       "expected provider_ready, got 'read'"},
      {R"({"id":"a"})" "\n", "malformed line: missing 'id' or 'type'"},
      {"[]\n", "malformed line: not a JSON object"},
      {R"({"id":"a","type":"provider_ready")", "agent closed the connection"},
      {nullptr, "agent closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    test::AgentSocket freshAgent;
    env.variables["KESTROV_SOCKET"] = freshAgent.path();
    std::string text;
    std::thread t([&] {
      Plugin plugin("prov", catalog, nullptr, nullptr);
      try {
        plugin.run(env);
      } catch (const std::exception& e) {
        text = e.what();
      }
    });
    ASSERT_TRUE(freshAgent.accept());
    // The hello is read first, so the answer always follows it as it would from a real agent.
    ASSERT_TRUE(freshAgent.readLine().has_value());
    if (c.answer) freshAgent.write(c.answer);
    // Closing after the answer is what ends the unterminated and absent-answer cases as a closed
    // connection.
    freshAgent.closePeer();
    t.join();
    EXPECT_EQ(text, c.failure);
  }
}

// run() checks the environment before connecting. An unset socket variable gives the text checked
// here, and an empty one also throws ProtocolError.
TEST_F(PluginTest, StartFailuresBeforeConnecting) {
  Plugin plugin("prov", catalog, nullptr, nullptr);
  test::FakeEnvironment none;
  try {
    plugin.run(none);
    // Reached only if run() returned without throwing.
    FAIL();
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.description(),
              "KESTROV_SOCKET is not set \xE2\x80\x94 this program is meant to be launched by the "
              "Kestrov agent, not run directly. See docs/PROTOCOL.md.");
  }
  none.variables["KESTROV_SOCKET"] = "";
  EXPECT_THROW(plugin.run(none), ProtocolError);
}

// The cases cover a widget that isn't an object, a missing widget, and a null payload, all
// answered internal. They also cover invoke with a non-string action, unknown types (including a
// second provider_ready), a refusal, and an empty id that is still served.
TEST_F(PluginTest, AnswersEachRequestInOrderWithTheRightReply) {
  handshake();
  struct Case {
    const char* request;
    json expectedPayload;
    const char* expectedType;
  };
  const Case cases[] = {
      {R"({"id":"1","type":"read","payload":{"widget":{"metric":"m"}}})",
       {{"value", {{"state", "ok"}, {"echo", {{"metric", "m"}}}}}}, "value"},
      {R"({"id":"2","type":"read","payload":{"widget":"w"}})",
       {{"code", "internal"}, {"message", "read request without a 'widget'"}}, "error"},
      {R"({"id":"3","type":"read","payload":{}})",
       {{"code", "internal"}, {"message", "read request without a 'widget'"}}, "error"},
      {R"({"id":"4","type":"read","payload":null})",
       {{"code", "internal"}, {"message", "read request without a 'widget'"}}, "error"},
      {R"({"id":"5","type":"invoke","payload":{"widget":{},"action":"go"}})",
       {{"code", "action_not_allowed"}, {"message", "This widget has no actions."}}, "error"},
      {R"({"id":"6","type":"invoke","payload":{"widget":{},"action":3}})",
       {{"code", "internal"}, {"message", "invoke request without 'widget'/'action'"}}, "error"},
      {R"({"id":"7","type":"ping"})",
       {{"code", "internal"}, {"message", "unexpected message type 'ping'"}}, "error"},
      {R"({"id":"8","type":"provider_ready"})",
       {{"code", "internal"}, {"message", "unexpected message type 'provider_ready'"}}, "error"},
      {R"({"id":"9","type":"read","payload":{"widget":{"metric":"refuse"}}})",
       {{"code", "unknown_widget"}, {"message", "nope"}}, "error"},
      {R"({"id":"","type":"read","payload":{"widget":{"metric":"m"}}})",
       {{"value", {{"state", "ok"}, {"echo", {{"metric", "m"}}}}}}, "value"},
  };
  // All requests go out in one chunk; replies must come back in order.
  std::string pipelined;
  for (const auto& c : cases) pipelined += std::string(c.request) + "\n";
  agent.write(pipelined);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    json reply = readJson();
    EXPECT_EQ(reply["type"], c.expectedType);
    // replyTo must equal the request's id, the empty one included, while the reply's own id must
    // differ from it.
    EXPECT_EQ(reply["replyTo"], json::parse(c.request)["id"]);
    EXPECT_EQ(reply["payload"], c.expectedPayload);
    EXPECT_NE(reply["id"], reply["replyTo"]);
  }
  // Only request 5 reaches the invoke callback, because request 6 is rejected first; having no
  // 'args', it gets an empty object.
  ASSERT_EQ(invokedArgs.size(), 1u);
  EXPECT_EQ(invokedArgs[0], json::object()) << "missing args become an empty object";
}

// The plug-in must keep the bytes buffered after the ready line and serve the request that arrived
// in the same write.
TEST_F(PluginTest, ReadyAndARequestInOneChunkAreBothServed) {
  start();
  // Discards the hello.
  readJson();
  agent.write(R"({"id":"r0","type":"provider_ready"})" "\n"
              R"({"id":"q","type":"read","payload":{"widget":{"metric":"m"}}})" "\n");
  EXPECT_EQ(readJson()["replyTo"], "q");
}

// Both failures are answered as internal with their text, and each writes exactly one line to
// stderr.
TEST_F(PluginTest, UnexpectedFailuresAreLoggedOnceAndAnsweredAsInternal) {
  test::StderrCapture stderrText;
  handshake();
  agent.write(R"({"id":"1","type":"read","payload":{"widget":{"metric":"boom"}}})" "\n"
              R"({"id":"2","type":"read","payload":{"widget":{"metric":"nan"}}})" "\n");
  json first = readJson();
  json second = readJson();
  EXPECT_EQ(first["payload"], (json{{"code", "internal"}, {"message", "disk on fire"}}));
  EXPECT_EQ(second["payload"],
            (json{{"code", "internal"}, {"message", "payload for 'value' isn't valid JSON"}}));
  // Joining the thread before reading stderr means no more output can follow.
  finish();
  EXPECT_EQ(stderrText.text(),
            "kestrov-ai-usage-plugin: unhandled error: disk on fire\n"
            "kestrov-ai-usage-plugin: unhandled error: payload for 'value' isn't valid JSON\n");
}

// After the handshake, an unparseable line makes run() return normally. The request after it gets
// no reply, and stderr stays empty.
TEST_F(PluginTest, ABadLineWhileServingEndsTheConversationQuietly) {
  test::StderrCapture stderrText;
  handshake();
  agent.write("this is not json\n" R"({"id":"after","type":"read"})" "\n");
  // Waits up to two seconds; no line means the request after the bad one was never answered.
  EXPECT_FALSE(agent.readLine(std::chrono::seconds(2)).has_value());
  // Joined directly, because run() ended by itself without closePeer().
  thread.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(stderrText.text(), "");
}

}  // namespace
}  // namespace kestrov
