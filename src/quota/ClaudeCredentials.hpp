#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Time.hpp"

namespace kestrov::ClaudeCredentials {

// Claude Code's OAuth login as its credentials document holds it.
struct Credentials {
  std::string accessToken;  // never empty
  std::optional<std::string> refreshToken;
  std::optional<double> expiresAt;  // milliseconds since the epoch; finite
  std::optional<std::string> clientId;
  std::vector<std::string> scopes;
};

// The credentials in a document: "claudeAiOauth" with a non-empty string
// "accessToken"; a "refreshToken" or "clientId" that is not a string, an
// "expiresAt" that is not a finite number, and scopes that are not non-empty
// strings count as absent. Nullopt when there is no access token.
std::optional<Credentials> credentialsIn(const nlohmann::json& document);

// The credentials a 2xx answer of the token endpoint gives, `stored` being
// the ones refreshed at `now`: a non-empty string "access_token", a rotated
// "refresh_token" when it is a string (else the stored one stays), and the
// expiry from a finite "expires_in" in seconds (else none). Nullopt when the
// body is not a JSON object with an access token. Never throws.
std::optional<Credentials> refreshedBy(const Credentials& stored, std::string_view body,
                                       TimePoint now);

// The stored document with `fresh` written into it, as text: only
// "accessToken", "refreshToken" and "expiresAt" of "claudeAiOauth" change
// (a member `fresh` lacks is removed); every other member, in the login
// object and beside it, stays as it is. The expiry is written as whole
// milliseconds, as Claude Code writes it. Nullopt when `document` is not an
// object whose "claudeAiOauth" is an object, or when the result cannot be
// written as JSON; nothing is written then. Never throws.
std::optional<std::string> mergedDocument(const nlohmann::json& document, const Credentials& fresh);

}  // namespace kestrov::ClaudeCredentials
