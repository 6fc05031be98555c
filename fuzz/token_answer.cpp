// The token endpoint's answer to a refresh, as a stranger's server (or a
// proxy) might send it. Beyond not crashing: an accepted answer is the one
// a plain reading of the JSON gives, its expiry is finite, and the refreshed
// login can always be written back and reads back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.hpp"
#include "common/JsonDocument.hpp"
#include "quota/ClaudeCredentials.hpp"

using namespace kestrov;
using nlohmann::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::asText(data, size);
  ClaudeCredentials::Credentials stored;
  stored.accessToken = "stored-access";
  stored.refreshToken = "stored-refresh";
  stored.expiresAt = 1.7e12;
  stored.clientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
  stored.scopes = {"user:inference", "user:profile"};
  const TimePoint now = fromUnixSeconds(1'765'000'000.25);

  std::optional<ClaudeCredentials::Credentials> fresh =
      ClaudeCredentials::refreshedBy(stored, body, now);
  std::optional<json> answer = parseJsonDocument(body);
  if (!fresh) {
    // Refused only when there is no access token to take.
    bool hasToken = answer && answer->is_object() && answer->contains("access_token") &&
                    answer->at("access_token").is_string() &&
                    !answer->at("access_token").get_ref<const std::string&>().empty();
    check(!hasToken);
    return 0;
  }
  check(answer && answer->is_object());
  check(fresh->accessToken == answer->at("access_token").get<std::string>());
  auto rotated = answer->find("refresh_token");
  check(fresh->refreshToken == (rotated != answer->end() && rotated->is_string()
                                    ? rotated->get<std::string>()
                                    : *stored.refreshToken));
  check(fresh->clientId == stored.clientId && fresh->scopes == stored.scopes);
  if (fresh->expiresAt) {
    check(std::isfinite(*fresh->expiresAt));
    check(answer->contains("expires_in") && answer->at("expires_in").is_number());
  }

  // The refreshed login is always written back whole, and reads back.
  json document = json::parse(R"({"claudeAiOauth":{"accessToken":"stored-access",
      "refreshToken":"stored-refresh","expiresAt":1700000000000,"subscriptionType":"max"},
      "mcpOAuth":{"server":{"accessToken":"other"}}})");
  std::optional<std::string> merged = ClaudeCredentials::mergedDocument(document, *fresh);
  check(merged.has_value());
  std::optional<json> written = parseJsonDocument(*merged);
  check(written.has_value());
  std::optional<ClaudeCredentials::Credentials> reread = ClaudeCredentials::credentialsIn(*written);
  check(reread && reread->accessToken == fresh->accessToken &&
        reread->refreshToken == fresh->refreshToken);
  check(reread->expiresAt.has_value() == fresh->expiresAt.has_value());
  if (fresh->expiresAt && std::fabs(*fresh->expiresAt) < 9.2e18) {
    check(*reread->expiresAt == static_cast<double>(std::llround(*fresh->expiresAt)));
  }
  check((*written)["mcpOAuth"] == document["mcpOAuth"]);
  return 0;
}
