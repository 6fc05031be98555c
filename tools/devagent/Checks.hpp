#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrov::devagent {

// Checks of what the plug-in writes, independent of the plug-in's own code.
// Each returns nullopt when the message is sound, otherwise a sentence that
// says what is wrong ("catalog[1].allowedSizes[2] is not a string").

// A line the plug-in wrote: valid JSON, an object with exactly the members
// "id" (32 lower-case hex digits), "type" (string), "ts" (integer),
// "replyTo" (string or null) and "payload" (object or null).
std::optional<std::string> envelopeProblem(const nlohmann::json& envelope);

// The first line of the conversation: a sound envelope of type
// "provider_hello" with replyTo null and a payload of exactly
// "protocolVersion" 1, a string "providerId" and a "catalog" array of widget
// descriptors, each with exactly the fourteen members and their JSON types,
// with unique ids.
std::optional<std::string> helloProblem(const nlohmann::json& envelope);
std::optional<std::string> helloLineProblem(std::string_view line);

// A reply to the request with id `requestId`: a sound envelope whose replyTo
// is that id, of type "value" (payload exactly {"value": object with a
// string "state"}) or "error" (payload exactly string "code" and "message").
std::optional<std::string> replyProblem(const nlohmann::json& reply, const std::string& requestId);

// A widget value by its state: "ok" with a number "value", a string "unit",
// "periods" and "limits" arrays of well-formed entries and optional "caption"
// (string) and "series" (numbers); "unknown" alone; "warning" with a string
// "notice" only.
std::optional<std::string> widgetValueProblem(const nlohmann::json& value);

// 32 lower-case hexadecimal digits, the form of every message id.
bool isMessageId(const nlohmann::json& id);

}  // namespace kestrov::devagent
