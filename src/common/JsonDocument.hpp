#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrov {

// A JSON text that is not a document: invalid JSON, or a lone scalar at the
// top level. Its text is the parser's description. Thrown by the agent link
// and at start-up, which fail by throwing.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a JSON document whose top level is an object or an array, as the
// platform parsers do by default (nlohmann alone would accept a bare scalar).
// nullopt for anything else (invalid JSON, a number out of range, a lone
// scalar), with the parser's description in `error` when it is given.
std::optional<nlohmann::json> parseJsonDocument(std::string_view bytes,
                                                std::string* error = nullptr);

}  // namespace kestrov
