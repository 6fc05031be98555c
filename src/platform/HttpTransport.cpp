/*
 * Implements HttpResponse::header as a linear scan over the fields, compared with ASCII case
 * folding.
 */
#include "platform/HttpTransport.hpp"

#include <algorithm>
#include <cctype>

namespace kestrov {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto same = [&](const std::string& candidate) {
    // The four-iterator std::equal is false for different lengths, so "Content-Type" matches
    // "content-type" but not "content-typ". The cast to unsigned char keeps tolower defined for
    // bytes above 127.
    return std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(),
                      [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
  };
  for (const auto& [key, value] : headers) {
    // The first match wins, and later fields of the same name are ignored.
    if (same(key)) return value;
  }
  return std::nullopt;
}

}  // namespace kestrov
