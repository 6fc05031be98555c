#include "quota/Endpoints.hpp"

#include <gtest/gtest.h>

#include "common/Log.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "link/ProtocolError.hpp"

namespace kestrov {
namespace {

TEST(EndpointsTest, BuiltInEndpointsWithoutOverrides) {
  test::FakeEnvironment environment;
  Endpoints endpoints = loadEndpoints(environment);
  EXPECT_EQ(endpoints.refreshURL, "https://platform.claude.com/v1/oauth/token");
  EXPECT_EQ(endpoints.usageURL, "https://api.anthropic.com/api/oauth/usage");
  EXPECT_EQ(endpoints.userAgent, "kestrov-ai-usage-plugin/" KESTROV_TEST_VERSION);
}

TEST(EndpointsTest, TheUserAgentCanBeReplacedButNotWithControlCharacters) {
  test::FakeEnvironment environment;
  environment.variables["KESTROV_AI_USAGE_USER_AGENT"] = "  ";
  EXPECT_EQ(loadEndpoints(environment).userAgent, Endpoints::defaultUserAgent());
  environment.variables["KESTROV_AI_USAGE_USER_AGENT"] = "my-proxy/2.0 (team)";
  EXPECT_EQ(loadEndpoints(environment).userAgent, "my-proxy/2.0 (team)");
  environment.variables["KESTROV_AI_USAGE_USER_AGENT"] = "a\r\nX-Injected: 1";
  try {
    loadEndpoints(environment);
    FAIL() << "accepted a line break";
  } catch (const ProtocolError& e) {
    EXPECT_EQ(
        e.description(),
        "KESTROV_AI_USAGE_USER_AGENT must not contain control characters: a\r\nX-Injected: 1");
  }
}

TEST(EndpointsTest, OverridesReplaceTheOrigin) {
  struct Case {
    const char* name;
    const char* value;
    const char* origin;  // nullptr: the built-in one stays
  };
  const Case cases[] = {
      {"https host", "https://proxy.example.test", "https://proxy.example.test"},
      {"https with port and slash", "https://proxy.example.test:8443/",
       "https://proxy.example.test:8443"},
      {"http on 127.0.0.1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http on ::1", "http://[::1]:9000/", "http://[::1]:9000"},
      {"http on localhost", "http://localhost:1", "http://localhost:1"},
      {"scheme in capitals", "HTTPS://proxy.example.test", "https://proxy.example.test"},
      {"empty", "", nullptr},
      {"blank", "   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEnvironment environment;
    environment.variables["KESTROV_AI_USAGE_OAUTH_BASE_URL"] = c.value;
    environment.variables["KESTROV_AI_USAGE_API_BASE_URL"] = c.value;
    Endpoints endpoints = loadEndpoints(environment);
    Endpoints builtIn = defaultEndpoints();
    EXPECT_EQ(endpoints.refreshURL,
              c.origin ? std::string(c.origin) + "/v1/oauth/token" : builtIn.refreshURL);
    EXPECT_EQ(endpoints.usageURL,
              c.origin ? std::string(c.origin) + "/api/oauth/usage" : builtIn.usageURL);
  }
}

TEST(EndpointsTest, EachVariableOverridesItsOwnEndpoint) {
  test::FakeEnvironment environment;
  environment.variables["KESTROV_AI_USAGE_API_BASE_URL"] = "http://127.0.0.1:5000";
  Endpoints endpoints = loadEndpoints(environment);
  EXPECT_EQ(endpoints.refreshURL, "https://platform.claude.com/v1/oauth/token");
  EXPECT_EQ(endpoints.usageURL, "http://127.0.0.1:5000/api/oauth/usage");
}

TEST(EndpointsTest, BadOverridesFailWithALineNamingTheVariable) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"http elsewhere", "http://proxy.example.test"},
      {"http on another loopback address", "http://127.0.0.2:80"},
      {"http on a name that starts with localhost", "http://localhost.example.test"},
      {"other scheme", "ftp://proxy.example.test"},
      {"not a URL", "proxy.example.test"},
      {"with path", "https://proxy.example.test/v1"},
      {"with query", "https://proxy.example.test/?a=b"},
      {"with fragment", "https://proxy.example.test/#top"},
      {"with user info", "https://user:hunter2@proxy.example.test"},
      {"line feed", "https://proxy.example.test/\nx"},
  };
  for (const char* variable :
       {"KESTROV_AI_USAGE_OAUTH_BASE_URL", "KESTROV_AI_USAGE_API_BASE_URL"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + ": " + c.name);
      test::FakeEnvironment environment;
      environment.variables[variable] = c.value;
      try {
        loadEndpoints(environment);
        ADD_FAILURE() << "accepted";
      } catch (const ProtocolError& error) {
        std::string text = error.description();
        EXPECT_EQ(text.rfind(variable, 0), 0u) << text;
        // The value is repeated as it came; its log line is still one line.
        const std::string line = logLineFor(text);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
      }
    }
  }
}

TEST(EndpointsTest, PlainHttpMessageNamesTheAllowedHosts) {
  test::FakeEnvironment environment;
  environment.variables["KESTROV_AI_USAGE_API_BASE_URL"] = "http://proxy.example.test";
  try {
    loadEndpoints(environment);
    FAIL() << "accepted";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.description(),
              "KESTROV_AI_USAGE_API_BASE_URL must be an https URL (or http on 127.0.0.1, [::1] or "
              "localhost): http://proxy.example.test");
  }
}

}  // namespace
}  // namespace kestrov
