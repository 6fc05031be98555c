// The credentials document as Claude Code (or anyone who can write the file)
// leaves it, and the write-back of refreshed tokens into it. The first line
// gives the new tokens (access, a tab, refresh); the rest is the stored
// document. Beyond not crashing: the merge keeps every other member of the
// document as it is, writes exactly the new token members, and what it
// writes reads back as the refreshed login.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "FuzzInput.hpp"
#include "common/JsonDocument.hpp"
#include "quota/ClaudeCredentials.hpp"

using namespace kestrov;
using nlohmann::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Whether the text can be a JSON string (nlohmann refuses to write bytes
// that are not UTF-8).
bool writable(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The login object without the members the merge owns.
json withoutTokens(json oauth) {
  oauth.erase("accessToken");
  oauth.erase("refreshToken");
  oauth.erase("expiresAt");
  return oauth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [tokens, documentText] = fuzz::firstLineAndRest(fuzz::asText(data, size));
  std::optional<json> document = parseJsonDocument(documentText);
  if (!document) return 0;
  std::optional<ClaudeCredentials::Credentials> stored =
      ClaudeCredentials::credentialsIn(*document);
  if (stored) {
    check(!stored->accessToken.empty());
    check(!stored->expiresAt || std::isfinite(*stored->expiresAt));
  }

  ClaudeCredentials::Credentials fresh = stored.value_or(ClaudeCredentials::Credentials{});
  std::size_t tab = tokens.find('\t');
  fresh.accessToken = std::string(tokens.substr(0, tab));
  if (fresh.accessToken.empty()) fresh.accessToken = "fresh-access";
  if (tab != std::string_view::npos) {
    fresh.refreshToken = std::string(tokens.substr(tab + 1));
  } else {
    fresh.refreshToken.reset();
  }
  // Expiries as the token endpoint's answer can make them, by input size.
  static const double kExpiries[] = {0, 1.7654321e12, -1.5, 4.5e15, 9.3e18, 1e300, 0.5, -9.3e18};
  std::size_t pick = size % (std::size(kExpiries) + 1);
  if (pick < std::size(kExpiries)) {
    fresh.expiresAt = kExpiries[pick];
  } else {
    fresh.expiresAt.reset();
  }

  std::optional<std::string> merged = ClaudeCredentials::mergedDocument(*document, fresh);
  auto oauthIn = [](const json& doc) {
    auto it = doc.find("claudeAiOauth");
    return doc.is_object() && it != doc.end() && it->is_object();
  };
  if (!merged) {
    // Refused only for a document without a login object, or tokens that
    // cannot be JSON strings.
    check(!oauthIn(*document) || !writable(fresh.accessToken) ||
          (fresh.refreshToken && !writable(*fresh.refreshToken)));
    return 0;
  }
  check(oauthIn(*document));
  std::optional<json> written = parseJsonDocument(*merged);
  check(written && oauthIn(*written));

  // Every other member, beside the login and in it, stays as it was.
  json outside = *written;
  outside.erase("claudeAiOauth");
  json outsideBefore = *document;
  outsideBefore.erase("claudeAiOauth");
  check(outside == outsideBefore);
  const json& oauth = (*written)["claudeAiOauth"];
  check(withoutTokens(oauth) == withoutTokens((*document)["claudeAiOauth"]));

  // Exactly the new token members.
  check(oauth.at("accessToken") == fresh.accessToken);
  if (fresh.refreshToken) {
    check(oauth.contains("refreshToken") && oauth.at("refreshToken") == *fresh.refreshToken);
  } else {
    check(!oauth.contains("refreshToken"));
  }
  if (fresh.expiresAt) {
    double expiresAt = *fresh.expiresAt;
    check(oauth.contains("expiresAt"));
    const json& expiry = oauth.at("expiresAt");
    if (std::fabs(expiresAt) < 9.2e18) {
      check(expiry.is_number_integer() && expiry.get<std::int64_t>() == std::llround(expiresAt));
    } else {
      check(expiry.is_number_float() && expiry.get<double>() == expiresAt);
    }
  } else {
    check(!oauth.contains("expiresAt"));
  }

  // And it reads back as the refreshed login.
  std::optional<ClaudeCredentials::Credentials> reread = ClaudeCredentials::credentialsIn(*written);
  check(reread && reread->accessToken == fresh.accessToken &&
        reread->refreshToken == fresh.refreshToken);
  if (stored) check(reread->clientId == stored->clientId && reread->scopes == stored->scopes);
  return 0;
}
