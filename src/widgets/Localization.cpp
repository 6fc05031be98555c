/*
 * Holds the locale texts and loads them at start-up from locales/<lang>.json under the working
 * directory, rejecting anything but a JSON object of strings. Lookups either fall back to a
 * caller's default (text) or report absence (find), and fillPlaceholder substitutes tokens into
 * the looked-up templates.
 */
#include "widgets/Localization.hpp"

#include <system_error>

#include "common/JsonDocument.hpp"
#include "link/ProtocolError.hpp"
#include "platform/FileReader.hpp"

namespace kestrov {

std::string LocaleStrings::text(const std::string& key, std::string_view fallback) const {
  if (const std::string* found = find(key)) return *found;
  return std::string(fallback);
}

const std::string* LocaleStrings::find(const std::string& key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? nullptr : &it->second;
}

std::string fillPlaceholder(std::string_view templ, std::string_view token, std::string_view value) {
  // An empty token would match at every position without advancing, so the template is returned
  // unchanged.
  if (token.empty()) return std::string(templ);
  std::string out;
  out.reserve(templ.size() + value.size());
  std::size_t start = 0;
  // Each search starts after the previous match, so text copied in from value is never searched;
  // e.g. "{t}{t}" with "{t}" replaced by "x" gives "xx".
  for (std::size_t at = templ.find(token); at != std::string_view::npos;
       at = templ.find(token, start)) {
    out.append(templ.substr(start, at - start)).append(value);
    start = at + token.size();
  }
  out.append(templ.substr(start));
  return out;
}

LocaleStrings loadLocaleStrings(const Environment& environment) {
  // The language is taken verbatim: no trimming, no fallback to English.
  std::string lang = environment.variable("KESTROV_LOCALE").value_or("en");
  std::string relative = "locales/" + lang + ".json";
  std::string path = environment.currentDirectory() + "/" + relative;

  // Start-up: a missing or broken locale file stops the program.
  FileContent file = readFile(path);
  if (file.status != FileContent::Status::Okay) throw std::system_error(file.error, path);
  std::string error;
  std::optional<nlohmann::json> parsed = parseJsonDocument(file.bytes, &error);
  if (!parsed) throw JsonSyntaxError(error);
  nlohmann::json& document = *parsed;
  if (!document.is_object()) throw ProtocolError(relative + " is not a flat string map");
  std::map<std::string, std::string> texts;
  for (auto& [key, value] : document.items()) {
    if (!value.is_string()) throw ProtocolError(relative + " is not a flat string map");
    texts.emplace(key, value.get<std::string>());
  }
  LocaleStrings strings(std::move(texts));
  // Only this friend sets source_, which the catalog's error messages name.
  strings.source_ = relative;
  return strings;
}

}  // namespace kestrov
