/*
 * Turns protocol messages into one-line JSON and back. serialized builds the object, refuses
 * non-finite numbers and appends the line feed; parse goes through parseJsonDocument, requires an
 * object with string "id" and "type", and takes the other members only when their types fit.
 * Missing or unusable timestamps fall back to the current wall-clock time.
 */
#include "link/Envelope.hpp"

#include <cmath>
#include <limits>

#include "common/JsonDocument.hpp"
#include "link/ProtocolError.hpp"
#include "common/Time.hpp"
#include "platform/Clock.hpp"
#include "platform/RandomId.hpp"

namespace kestrov {
namespace {

// Only floats can be non-finite, so integers pass; arrays and objects are walked recursively, and
// {"a":[1,NaN]} gives false.
bool holdsOnlyFiniteNumbers(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& element : value) {
        if (!holdsOnlyFiniteNumbers(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The integral value of a "ts" member, when it has one that fits.
std::optional<std::int64_t> integralTimestamp(const nlohmann::json& ts) {
  // An unsigned value above the int64 maximum gives nullopt, which parse replaces with the current
  // time.
  if (ts.is_number_unsigned()) {
    auto value = ts.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
  }
  // nlohmann counts unsigned numbers as integers too, so they are tested first.
  if (ts.is_number_integer()) return ts.get<std::int64_t>();
  if (ts.is_number_float()) {
    double value = ts.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Envelope::serialized() const {
  nlohmann::json message = {
      {"id", id},
      {"type", type},
      {"ts", ts},
      {"replyTo", replyTo ? nlohmann::json(*replyTo) : nlohmann::json(nullptr)},
      {"payload", payload ? *payload : nlohmann::json(nullptr)},
  };
  // The check runs before dump, because nlohmann writes NaN and infinities as null and the message
  // would go out changed.
  if (!holdsOnlyFiniteNumbers(message)) {
    throw ProtocolError("payload for '" + type + "' isn't valid JSON");
  }
  // Compact text; control characters inside strings are escaped, so the
  // line feed below is the only one in the line.
  std::string line = message.dump();
  line.push_back('\n');
  return line;
}

Envelope Envelope::parse(std::string_view line) {
  std::string error;
  std::optional<nlohmann::json> parsed = parseJsonDocument(line, &error);
  // A parse failure is rethrown as JsonSyntaxError with the parser's text.
  if (!parsed) throw JsonSyntaxError(error);
  nlohmann::json& document = *parsed;
  if (!document.is_object()) throw ProtocolError("malformed line: not a JSON object");

  auto id = document.find("id");
  auto type = document.find("type");
  if (id == document.end() || type == document.end() || !id->is_string() || !type->is_string()) {
    throw ProtocolError("malformed line: missing 'id' or 'type'");
  }

  Envelope envelope;
  envelope.id = id->get<std::string>();
  envelope.type = type->get<std::string>();
  std::optional<std::int64_t> ts;
  if (auto member = document.find("ts"); member != document.end()) ts = integralTimestamp(*member);
  // A missing "ts", or one that is not integral or does not fit int64, becomes the current time.
  envelope.ts = ts ? *ts : currentTimestamp();
  if (auto member = document.find("replyTo"); member != document.end() && member->is_string()) {
    envelope.replyTo = member->get<std::string>();
  }
  if (auto member = document.find("payload"); member != document.end() && member->is_object()) {
    // The payload is moved out of the document, which is discarded afterwards.
    envelope.payload = std::move(*member);
  }
  return envelope;
}

std::string freshMessageId() { return randomUuidHex(); }

std::int64_t currentTimestamp() { return toUnixWholeSeconds(systemClock().now()); }

}  // namespace kestrov
