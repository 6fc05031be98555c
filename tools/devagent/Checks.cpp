/*
 * Checks the JSON lines the plug-in writes and returns nullopt when a line is sound, or a sentence
 * naming the first problem found. Every check is built on shapeProblem, which holds an object to a
 * table of Member entries; hasKind supplies the test for each Kind and kindName supplies its
 * wording. envelopeProblem runs first inside helloProblem and replyProblem, which then check the
 * members that depend on the message type. widgetValueProblem picks its table by the value's
 * "state". Checks stop at the first failure, so which problem is reported depends on the order of
 * the table.
 */
#include "devagent/Checks.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace kestrov::devagent {
namespace {

using nlohmann::json;

// The JSON forms a member may take; the composite kinds let a single table entry accept more than
// one form.
enum class Kind {
  String,
  Integer,
  Number,
  Null,
  Object,
  Array,
  StringArray,
  NullableString,
  NullableObject
};

// Number also accepts integers, because is_number covers both. Integer rejects 1.0, which nlohmann
// stores as a float. An empty array passes StringArray, since all_of over no elements is true.
bool hasKind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::String:
      return v.is_string();
    case Kind::Integer:
      return v.is_number_integer();
    case Kind::Number:
      return v.is_number();
    case Kind::Null:
      return v.is_null();
    case Kind::Object:
      return v.is_object();
    case Kind::Array:
      return v.is_array();
    case Kind::StringArray:
      return v.is_array() &&
             std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    case Kind::NullableString:
      return v.is_string() || v.is_null();
    case Kind::NullableObject:
      return v.is_object() || v.is_null();
  }
  return false;
}

// Each phrase carries its article so that it reads after "not ", as in "not an array of strings".
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Number:
      return "a number";
    case Kind::Null:
      return "null";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::StringArray:
      return "an array of strings";
    case Kind::NullableString:
      return "a string or null";
    case Kind::NullableObject:
      return "an object or null";
  }
  return "?";
}

// required defaults to true, so a table entry names only its name and kind unless the member is
// optional.
struct Member {
  const char* name;
  Kind kind;
  bool required = true;
};

// Checks that `object` (named `where`) is an object holding the required
// members with their kinds, optional ones with their kinds when present, and
// nothing else.
std::optional<std::string> shapeProblem(const json& object, const std::string& where,
                                        const std::vector<Member>& members) {
  // Missing and mistyped members are reported in table order before any unknown member. For
  // example, {"a":1} checked against {{"b", String}} reports 'has no "b"' rather than the extra
  // "a".
  if (!object.is_object()) return where + " is not an object";
  for (const auto& m : members) {
    auto it = object.find(m.name);
    if (it == object.end()) {
      if (m.required) return where + " has no \"" + m.name + "\"";
      continue;
    }
    if (!hasKind(*it, m.kind)) {
      // dump shows the value actually found, for example 'payload.providerId is 7, not a string'.
      return where + "." + m.name + " is " + it->dump() + ", not " + kindName(m.kind);
    }
  }
  for (const auto& [key, value] : object.items()) {
    bool known =
        std::any_of(members.begin(), members.end(), [&](const Member& m) { return key == m.name; });
    if (!known) return where + " has an unexpected member \"" + key + "\"";
  }
  return std::nullopt;
}

// For example, indexed("catalog", 2) gives "catalog[2]".
std::string indexed(const std::string& where, size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

}  // namespace

// The length must be exactly 32 and only the digits 0-9 and a-f count, so an id written in
// upper-case hex fails.
bool isMessageId(const json& id) {
  if (!id.is_string()) return false;
  const auto& s = id.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> envelopeProblem(const json& envelope) {
  if (auto p = shapeProblem(envelope, "the message",
                            {{"id", Kind::String},
                             {"type", Kind::String},
                             {"ts", Kind::Integer},
                             {"replyTo", Kind::NullableString},
                             {"payload", Kind::NullableObject}})) {
    return p;
  }
  // The shape check has already proved that "id" is present and is a string, so this only adds the
  // hex test and its own message.
  if (!isMessageId(envelope["id"])) {
    return "the message id " + envelope["id"].dump() + " is not 32 lower-case hex digits";
  }
  return std::nullopt;
}

std::optional<std::string> helloProblem(const json& envelope) {
  if (auto p = envelopeProblem(envelope)) return p;
  if (envelope["type"] != "provider_hello") {
    return "the first message has type " + envelope["type"].dump() + ", not \"provider_hello\"";
  }
  // A hello answers nothing, so its replyTo must be null rather than an id.
  if (!envelope["replyTo"].is_null()) return "the hello has a replyTo, expected null";
  const json& payload = envelope["payload"];
  if (auto p = shapeProblem(payload, "payload",
                            {{"protocolVersion", Kind::Integer},
                             {"providerId", Kind::String},
                             {"catalog", Kind::Array}})) {
    return p;
  }
  // A float 1.0 has already failed the Integer check, so only an integer other than 1 can reach
  // this message.
  if (payload["protocolVersion"] != 1) {
    return "payload.protocolVersion is " + payload["protocolVersion"].dump() + ", not 1";
  }
  // All fourteen members are required; "format", "thresholds" and "history" must be present and
  // set to null.
  const std::vector<Member> descriptor = {
      {"id", Kind::String},          {"category", Kind::String},
      {"name", Kind::String},        {"type", Kind::String},
      {"defaultSize", Kind::String}, {"allowedSizes", Kind::StringArray},
      {"metric", Kind::String},      {"tier", Kind::String},
      {"icon", Kind::String},        {"sample", Kind::String},
      {"hint", Kind::String},        {"format", Kind::Null},
      {"thresholds", Kind::Null},    {"history", Kind::Null},
  };
  // Ids seen so far; the first repeat is reported. For example, the ids "a", "b", "a" report
  // catalog[2].id.
  std::set<std::string> ids;
  const json& catalog = payload["catalog"];
  for (size_t i = 0; i < catalog.size(); ++i) {
    std::string where = indexed("catalog", i);
    if (auto p = shapeProblem(catalog[i], where, descriptor)) return p;
    if (!ids.insert(catalog[i]["id"].get<std::string>()).second) {
      return where + ".id " + catalog[i]["id"].dump() + " appears twice";
    }
  }
  return std::nullopt;
}

std::optional<std::string> helloLineProblem(std::string_view line) {
  // With exceptions off, parse returns a discarded value instead of throwing on bad input.
  json envelope = json::parse(line, nullptr, false);
  if (envelope.is_discarded()) return "the hello is not valid JSON";
  return helloProblem(envelope);
}

std::optional<std::string> replyProblem(const json& reply, const std::string& requestId) {
  if (auto p = envelopeProblem(reply)) return p;
  // A null replyTo never equals the id string, so it is reported with its dump, "null".
  if (reply["replyTo"] != requestId) {
    return "the reply's replyTo is " + reply["replyTo"].dump() + ", expected \"" + requestId + "\"";
  }
  const json& payload = reply["payload"];
  // Here only a string "state" is required; its meaning is left to widgetValueProblem.
  if (reply["type"] == "value") {
    if (auto p = shapeProblem(payload, "the value reply's payload", {{"value", Kind::Object}})) {
      return p;
    }
    if (!payload["value"].contains("state") || !payload["value"]["state"].is_string()) {
      return "the widget value has no string \"state\"";
    }
    return std::nullopt;
  }
  if (reply["type"] == "error") {
    return shapeProblem(payload, "the error reply's payload",
                        {{"code", Kind::String}, {"message", Kind::String}});
  }
  // Any type other than "value" or "error" is rejected, including one missing from the shape
  // table.
  return "the reply has type " + reply["type"].dump() + ", not \"value\" or \"error\"";
}

std::optional<std::string> widgetValueProblem(const json& value) {
  if (!value.is_object() || !value.contains("state") || !value["state"].is_string()) {
    return "the widget value has no string \"state\"";
  }
  const std::string state = value["state"];
  // An "unknown" value must hold "state" alone, so any other member is reported as unexpected.
  if (state == "unknown")
    return shapeProblem(value, "the unknown value", {{"state", Kind::String}});
  if (state == "warning") {
    return shapeProblem(value, "the warning value",
                        {{"state", Kind::String}, {"notice", Kind::String}});
  }
  // Any state other than "ok", "unknown" or "warning" is rejected here, before the "ok" table is
  // applied.
  if (state != "ok") return "the widget value has the state \"" + state + "\"";
  if (auto p = shapeProblem(value, "value",
                            {{"state", Kind::String},
                             {"value", Kind::Number},
                             {"unit", Kind::String},
                             {"periods", Kind::Array},
                             {"limits", Kind::Array},
                             {"caption", Kind::String, false},
                             {"series", Kind::Array, false}})) {
    return p;
  }
  // Kind::Array ignores the elements, so each entry of the series is checked here. For example,
  // [1,"x"] reports value.series[1].
  if (value.contains("series")) {
    for (size_t i = 0; i < value["series"].size(); ++i) {
      if (!value["series"][i].is_number()) {
        return indexed("value.series", i) + " is not a number";
      }
    }
  }
  // Each period must hold exactly these four members; an empty array passes.
  for (size_t i = 0; i < value["periods"].size(); ++i) {
    if (auto p = shapeProblem(value["periods"][i], indexed("value.periods", i),
                              {{"label", Kind::String},
                               {"value", Kind::Number},
                               {"unit", Kind::String},
                               {"tokens", Kind::Integer}})) {
      return p;
    }
  }
  // Each limit must hold these members; "resetsAt" may be left out, but if present it must be an
  // integer.
  for (size_t i = 0; i < value["limits"].size(); ++i) {
    if (auto p = shapeProblem(value["limits"][i], indexed("value.limits", i),
                              {{"label", Kind::String},
                               {"percent", Kind::Number},
                               {"spentUSD", Kind::Number},
                               {"spentTokens", Kind::Integer},
                               {"resetsAt", Kind::Integer, false}})) {
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace kestrov::devagent
