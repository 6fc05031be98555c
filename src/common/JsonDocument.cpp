#include "common/JsonDocument.hpp"

namespace kestrov {

std::optional<nlohmann::json> parseJsonDocument(std::string_view bytes, std::string* error) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number too large for a double.
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
  if (!document.is_object() && !document.is_array()) {
    if (error != nullptr) *error = "JSON text did not start with an array or object";
    return std::nullopt;
  }
  return document;
}

}  // namespace kestrov
