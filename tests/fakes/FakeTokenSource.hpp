#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quota/AccessTokenSource.hpp"

namespace kestrov::test {

// A credential store whose token and generation the test sets; records the
// tokens reported as refused. Tokens in tests are opaque strings.
class FakeTokenSource : public AccessTokenSource {
 public:
  std::optional<std::string> token;
  std::int64_t currentGeneration = 0;
  std::vector<std::string> discarded;
  std::string url = "https://api.example.test/api/oauth/usage";
  std::string agent = "kestrov-ai-usage-plugin/test";

  std::optional<std::string> currentAccessToken() override { return token; }
  void discardToken(const std::string& rejected) override { discarded.push_back(rejected); }
  std::int64_t generation() const override { return currentGeneration; }
  std::string usageURL() const override { return url; }
  std::string userAgent() const override { return agent; }

  // Publishes a new token, as the store's loader does.
  void publish(std::string newToken) {
    token = std::move(newToken);
    ++currentGeneration;
  }
};

}  // namespace kestrov::test
