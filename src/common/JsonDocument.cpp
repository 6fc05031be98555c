#include "common/JsonDocument.hpp"

#include <cmath>

#include "platform/CLocaleNumber.hpp"

namespace kestrov {
namespace {

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The end of the string literal that opens at `quote`, past its closing quote
// (or the end of the text when it is not closed).
std::size_t endOfString(std::string_view text, std::size_t quote) {
  for (std::size_t at = quote + 1; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

}  // namespace

std::optional<nlohmann::json> parseJsonDocument(std::string_view bytes, std::string* error) {
  // nlohmann ends its input at a NUL byte and would read "{}\0junk" as {}.
  // JSON text never holds one (inside a string it must be escaped).
  if (bytes.find('\0') != std::string_view::npos) {
    if (error != nullptr) *error = "JSON text holds a NUL byte";
    return std::nullopt;
  }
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

std::optional<std::string> overflowingNumbersAsNull(std::string_view text) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    char c = text[at];
    if (c == '"') {
      at = endOfString(text, at);
      continue;
    }
    if (!(c == '-' || (c >= '0' && c <= '9'))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && isNumberByte(text[end])) ++end;
    std::optional<double> value = parseCLocaleDouble(text.substr(at, end - at));
    if (value && std::isinf(*value)) {
      out.append(text.substr(copied, at - copied)).append("null");
      copied = end;
      replaced = true;
    }
    at = end;
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace kestrov
