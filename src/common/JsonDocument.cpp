#include "common/JsonDocument.hpp"

namespace kestrov {

nlohmann::json parseJsonDocument(std::string_view bytes) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    throw JsonSyntaxError(e.what());
  }
  if (!document.is_object() && !document.is_array()) {
    throw JsonSyntaxError("JSON text did not start with an array or object");
  }
  return document;
}

}  // namespace kestrov
