/*
 * Table tests for the development agent's protocol checks: helloLineProblem parses one line and
 * validates the provider_hello envelope and its catalog, replyProblem checks a reply's replyTo
 * against the request id and the payload of each reply type, and widgetValueProblem checks the
 * members each widget state allows. Each case starts from a sound message, spoils one part, and
 * expects either no problem or a message holding a given fragment, so the checks must name the
 * path and, for most, the offending value.
 */
#include "devagent/Checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrov::devagent {
namespace {

using nlohmann::json;

// A descriptor with all fourteen members the check requires; hint is empty and format, thresholds
// and history are null, which the check accepts, but each member must be present.
json descriptor(const std::string& id) {
  return {{"id", id},
          {"category", "AI usage"},
          {"name", "Claude"},
          {"type", "stats"},
          {"defaultSize", "2x1"},
          {"allowedSizes", {"1x1", "2x1", "4x1", "4x2"}},
          {"metric", "claude"},
          {"tier", "plus"},
          {"icon", "terminal"},
          {"sample", "23 %"},
          {"hint", ""},
          {"format", nullptr},
          {"thresholds", nullptr},
          {"history", nullptr}};
}

// A hello that passes: a 32-digit lower-case hex id, an integer ts, a present but null replyTo,
// protocol version 1, and two descriptors with distinct ids.
json goodHello() {
  return {{"id", "0123456789abcdef0123456789abcdef"},
          {"type", "provider_hello"},
          {"ts", 1765000000},
          {"replyTo", nullptr},
          {"payload",
           {{"protocolVersion", 1},
            {"providerId", "ai-usage"},
            {"catalog", {descriptor("ai-usage.claude"), descriptor("ai-usage.opencode")}}}}};
}

TEST(HelloCheckTest, AcceptsASoundHelloAndNamesWhatIsWrongInABadOne) {
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    const char* problem;  // nullptr: sound
  };
  const Case cases[] = {
      {"sound", [](json&) {}, nullptr},
      {"empty catalog", [](json& h) { h["payload"]["catalog"] = json::array(); }, nullptr},
      {"top-level array", [](json& h) { h = json::array({h}); }, "the message is not an object"},
      {"other type", [](json& h) { h["type"] = "provider_ready"; }, "not \"provider_hello\""},
      {"upper-case id", [](json& h) { h["id"] = "0123456789ABCDEF0123456789ABCDEF"; },
       "32 lower-case hex digits"},
      {"short id", [](json& h) { h["id"] = "abc"; }, "32 lower-case hex digits"},
      {"fractional ts", [](json& h) { h["ts"] = 1.5; }, "the message.ts is 1.5, not an integer"},
      {"replyTo set", [](json& h) { h["replyTo"] = "x"; }, "replyTo, expected null"},
      {"replyTo left out", [](json& h) { h.erase("replyTo"); }, "has no \"replyTo\""},
      {"extra envelope member", [](json& h) { h["extra"] = 1; }, "unexpected member \"extra\""},
      {"null payload", [](json& h) { h["payload"] = nullptr; }, "payload is not an object"},
      {"version 2", [](json& h) { h["payload"]["protocolVersion"] = 2; },
       "payload.protocolVersion is 2, not 1"},
      {"version as text", [](json& h) { h["payload"]["protocolVersion"] = "1"; },
       "payload.protocolVersion is \"1\", not an integer"},
      {"no providerId", [](json& h) { h["payload"].erase("providerId"); },
       "payload has no \"providerId\""},
      {"catalog object", [](json& h) { h["payload"]["catalog"] = json::object(); },
       "payload.catalog is {}, not an array"},
      {"descriptor not an object", [](json& h) { h["payload"]["catalog"][1] = "x"; },
       "catalog[1] is not an object"},
      {"descriptor without hint", [](json& h) { h["payload"]["catalog"][0].erase("hint"); },
       "catalog[0] has no \"hint\""},
      {"format left out", [](json& h) { h["payload"]["catalog"][1].erase("format"); },
       "catalog[1] has no \"format\""},
      {"thresholds filled",
       [](json& h) { h["payload"]["catalog"][0]["thresholds"] = json::array(); },
       "catalog[0].thresholds is [], not null"},
      {"size not a string", [](json& h) { h["payload"]["catalog"][1]["allowedSizes"][2] = 4; },
       "catalog[1].allowedSizes is [\"1x1\",\"2x1\",4,\"4x2\"], not an array of strings"},
      {"name null", [](json& h) { h["payload"]["catalog"][0]["name"] = nullptr; },
       "catalog[0].name is null, not a string"},
      {"fifteenth member", [](json& h) { h["payload"]["catalog"][0]["color"] = "red"; },
       "catalog[0] has an unexpected member \"color\""},
      {"duplicate id", [](json& h) { h["payload"]["catalog"][1]["id"] = "ai-usage.claude"; },
       "catalog[1].id \"ai-usage.claude\" appears twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json hello = goodHello();
    c.spoil(hello);
    // The check takes text, so the hello goes through dump() and is parsed again, as a line would
    // arrive.
    auto problem = helloLineProblem(hello.dump());
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value());
      // A substring match lets problem texts carry more context; the full text is shown on
      // failure.
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(HelloCheckTest, RejectsLinesThatAreNotJson) {
  // Empty text, a cut-off object, a bare word and two JSON values on one line all give the same
  // parse problem, so a line must hold exactly one value.
  for (const char* line : {"", "{", "provider_hello", "{\"id\":1}\n{}"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(helloLineProblem(line), "the hello is not valid JSON");
  }
}

TEST(ReplyCheckTest, ChecksReplyToAndThePayloadOfEachReplyType) {
  // The id of the request being answered; every sound reply must echo it in replyTo.
  const std::string request = "ffffffffffffffffffffffffffffffff";
  // Builds a reply with a fixed envelope around the given type and payload.
  auto reply = [&](const char* type, json payload) {
    return json{{"id", "0123456789abcdef0123456789abcdef"},
                {"type", type},
                {"ts", 5},
                {"replyTo", request},
                {"payload", payload}};
  };
  struct Case {
    const char* name;
    json reply;
    const char* problem;
  };
  // These two are built outside the table because a member is changed after building.
  json wrongReplyTo = reply("value", {{"value", {{"state", "ok"}}}});
  wrongReplyTo["replyTo"] = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  json nullReplyTo = reply("value", {{"value", {{"state", "ok"}}}});
  nullReplyTo["replyTo"] = nullptr;
  const Case cases[] = {
      {"value", reply("value", {{"value", {{"state", "unknown"}}}}), nullptr},
      {"error", reply("error", {{"code", "internal"}, {"message", "m"}}), nullptr},
      {"other request's id", wrongReplyTo, "replyTo is \"eeee"},
      {"no replyTo", nullReplyTo, "replyTo is null"},
      {"value without state", reply("value", {{"value", json::object()}}), "no string \"state\""},
      {"value not wrapped", reply("value", {{"state", "ok"}}), "payload has no \"value\""},
      {"error without message", reply("error", {{"code", "internal"}}), "has no \"message\""},
      {"numeric code", reply("error", {{"code", 1}, {"message", "m"}}), "code is 1"},
      {"result type", reply("result", json::object()), "not \"value\" or \"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto problem = replyProblem(c.reply, request);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST(WidgetValueCheckTest, ChecksTheMembersOfEachState) {
  // A sound "ok" value with one period and one limit; each case changes a copy of it.
  json ok = {{"state", "ok"},
             {"value", 42.5},
             {"unit", "%"},
             {"periods", {{{"label", "Daily"}, {"value", 42.5}, {"unit", "%"}, {"tokens", 10}}}},
             {"limits",
              {{{"label", "Daily"},
                {"percent", 42.5},
                {"spentUSD", 1.25},
                {"spentTokens", 10},
                {"resetsAt", 1765000000}}}}};
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* problem;
  };
  const Case cases[] = {
      {"ok", [](json&) {}, nullptr},
      {"ok with caption and series",
       [](json& v) {
         v["caption"] = "1.2K tokens today";
         v["series"] = {0, 1.5, 2};
       },
       nullptr},
      {"limit without resetsAt", [](json& v) { v["limits"][0].erase("resetsAt"); }, nullptr},
      {"resetsAt null", [](json& v) { v["limits"][0]["resetsAt"] = nullptr; },
       "value.limits[0].resetsAt is null, not an integer"},
      {"fractional tokens", [](json& v) { v["periods"][0]["tokens"] = 1.5; },
       "value.periods[0].tokens is 1.5"},
      {"no unit", [](json& v) { v.erase("unit"); }, "value has no \"unit\""},
      {"series of text",
       [](json& v) {
         v["series"] = {1, "2"};
       },
       "value.series[1] is not a number"},
      {"unknown",
       [](json& v) {
         v = {{"state", "unknown"}};
       },
       nullptr},
      {"unknown with extras", [](json& v) { v["state"] = "unknown"; }, "unexpected member"},
      {"warning",
       [](json& v) {
         v = {{"state", "warning"}, {"notice", "n"}};
       },
       nullptr},
      {"warning without notice",
       [](json& v) {
         v = {{"state", "warning"}};
       },
       "has no \"notice\""},
      {"other state", [](json& v) { v["state"] = "error"; }, "the state \"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json value = ok;
    c.change(value);
    auto problem = widgetValueProblem(value);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace kestrov::devagent
