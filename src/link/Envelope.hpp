#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrov {

// One protocol message. On the wire: a compact JSON object with the members
// "id", "type", "ts", "replyTo" and "payload", followed by one line feed.
struct Envelope {
  std::string id;
  std::string type;
  std::int64_t ts = 0;
  std::optional<std::string> replyTo;
  // Always a JSON object when present.
  std::optional<nlohmann::json> payload;

  // The message's line, line feed included. An absent replyTo or payload is
  // written as null. Throws ProtocolError "payload for '<type>' isn't valid
  // JSON" when the message holds a NaN or infinite number, and the JSON
  // writer's own error (for instance on invalid UTF-8) unchanged.
  std::string serialized() const;

  // Reads one line (without its line feed). Throws JsonSyntaxError for text
  // that is not a JSON object or array (a line holding a NUL byte is not),
  // never a parser exception of its own; ProtocolError "malformed line: not a
  // JSON object" for an array, and ProtocolError "malformed line: missing
  // 'id' or 'type'" when either is absent or not a string. A number too large
  // for a double counts as null. A "ts" that is not an integral number in
  // range is replaced by the current time; a
  // non-string "replyTo" and a non-object "payload" count as absent.
  static Envelope parse(std::string_view line);
};

// A fresh message id: a random version-4 UUID as 32 lower-case hex digits.
std::string freshMessageId();

// The current wall-clock time in whole seconds since the epoch.
std::int64_t currentTimestamp();

}  // namespace kestrov
