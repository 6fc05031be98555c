#pragma once

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrov {

// A JSON text that is not a document: invalid JSON, or a lone scalar at the
// top level. Its text is the parser's description.
class JsonSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a JSON document whose top level is an object or an array, as the
// platform parsers do by default (nlohmann alone would accept a bare scalar).
// Throws JsonSyntaxError otherwise.
nlohmann::json parseJsonDocument(std::string_view bytes);

}  // namespace kestrov
