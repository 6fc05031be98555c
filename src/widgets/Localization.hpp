#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/Environment.hpp"

namespace kestrov {

// The flat map of user-visible texts, loaded once from locales/<lang>.json.
class LocaleStrings {
 public:
  LocaleStrings() = default;
  explicit LocaleStrings(std::map<std::string, std::string> texts) : texts_(std::move(texts)) {}

  // The text for `key`; `fallback` only when the key is absent (an empty text
  // in the file is used as it is).
  std::string text(const std::string& key, std::string_view fallback) const;
  // The text for a key that has no default; nullptr when it is absent.
  const std::string* find(const std::string& key) const;

  const std::map<std::string, std::string>& texts() const { return texts_; }
  // Where the texts came from, relative to the working directory
  // ("locales/de.json"); empty for maps built in code.
  const std::string& source() const { return source_; }

 private:
  friend LocaleStrings loadLocaleStrings(const Environment& environment);

  std::map<std::string, std::string> texts_;
  std::string source_;
};

// The template with every occurrence of `token` replaced by `value`; the
// inserted value is not scanned again.
std::string fillPlaceholder(std::string_view templ, std::string_view token, std::string_view value);

// Reads locales/<KESTROV_LOCALE or "en">.json below the working directory.
// Throws std::system_error for a missing or unreadable file, the JSON parser's
// error for bad JSON, and ProtocolError "locales/<lang>.json is not a flat
// string map" for JSON that is not an object of strings.
LocaleStrings loadLocaleStrings(const Environment& environment);

}  // namespace kestrov
