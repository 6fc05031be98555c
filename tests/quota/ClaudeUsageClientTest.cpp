/*
 * Exercises the usage client through its one entry point, fetchQuota, using a Harness that owns a
 * token source, a scripted HTTP transport and a clock. Each test queues answers on the transport
 * and calls fetchQuota at offsets from kStart. It then checks the returned Quota, the single
 * stderr line (kPrefix, message, line feed), how many requests reached the transport, and how long
 * the result is served from cache before the next request. The cases cover status codes, both
 * Retry-After forms, the rate-limit streak, the 401 count, 403 handling, and the JSON forms of
 * windows and reset times.
 */
#include "quota/ClaudeUsageClient.hpp"

#include <gtest/gtest.h>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeHttpTransport.hpp"
#include "fakes/FakeTokenSource.hpp"
#include "support/StderrCapture.hpp"

namespace kestrov {
namespace {

using ClaudeUsageClient::Client;
using ClaudeUsageClient::Outage;
using ClaudeUsageClient::Quota;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr double kStart = 1'765'000'000;  // Sat, 06 Dec 2025 05:46:40 GMT
// Every expected log line is this prefix, then the message, then one line feed.
const std::string kPrefix = "kestrov-ai-usage-plugin: ";

// fetchQuota takes `now` as an argument, so most tests pass times built here instead of moving the
// harness clock.
TimePoint at(double offset) { return fromUnixSeconds(kStart + offset); }

// A fresh client with fakes; the clock stands at kStart.
struct Harness {
  test::FakeTokenSource tokens;
  test::FakeHttpTransport transport;
  test::FakeClock clock{fromUnixSeconds(kStart)};
  // Members are initialised in declaration order, so tokens, transport and clock already exist
  // when the client is built from them.
  Client client{tokens, transport, clock};

  // Every harness starts with a token, so fetchQuota sends a request unless a test resets it.
  Harness() { tokens.token = "opaque-test-token-a"; }

  // The cache answers without a request until `seconds` after the first call
  // (made at offset 0) and asks again at that moment.
  void expectLifetime(double seconds) {
    // Counting from the current size lets this run after any number of earlier calls in the same
    // test.
    std::size_t before = transport.requests.size();
    // With a lifetime of zero there is no earlier moment to check, so only the request at the end
    // itself is expected.
    if (seconds > 0) {
      client.fetchQuota(at(seconds - 0.001));
      EXPECT_EQ(transport.requests.size(), before) << "asked again before the lifetime ended";
    }
    test::StderrCapture quiet;  // the extra request gets no answer and logs
    client.fetchQuota(at(seconds));
    EXPECT_EQ(transport.requests.size(), before + 1) << "still cached after the lifetime";
  }
};

// Holds two windows whose reset times are truncated to whole seconds, so the .951713 fraction
// gives 1776387599. The null seven_day_opus and the disabled extra_usage add nothing to the quota.
const char* kWindowsBody =
    R"({"five_hour":{"utilization":42.5,"resets_at":"2025-01-01T00:00:00Z"},)"
    R"("seven_day":{"utilization":17.0,"resets_at":"2026-04-17T00:59:59.951713+00:00"},)"
    R"("seven_day_opus":null,"extra_usage":{"is_enabled":false,"utilization":null}})";

// Each case gets a fresh harness and one queued answer, so cache lifetimes and counters never
// carry over between cases.
TEST(ClaudeUsageClientTest, EachOutcomeGivesItsQuotaLogLineAndLifetime) {
  struct Case {
    const char* name;
    bool hasToken;
    // An empty optional makes the transport return no response, which the client reports as
    // unavailable.
    std::optional<HttpResponse> answer;
    Quota expected;
    std::string logged;  // without prefix and line feed; empty: nothing
    double lifetime;
  };
  // five_hour fills the first field (read as quota.daily elsewhere) and seven_day the second; the
  // outage stays empty.
  const Quota windows{ClaudeQuotaWindow{42.5, 1735689600}, ClaudeQuotaWindow{17.0, 1776387599},
                      std::nullopt};
  const Quota unavailable{std::nullopt, std::nullopt, Outage::unavailable()};
  // Some rules read from the table: transport failures, empty bodies, arrays and scalars count as
  // unavailable for 300 s. A 200 without windows is an empty quota, still cached 300 s. The header
  // name matches in either case. A 429 raises Retry-After 0 to 60 s, while a 503 keeps its 30 s. A
  // 403 ignores its Retry-After of 5 and waits 3600 s.
  const Case cases[] = {
      {"no token", false, std::nullopt, Quota{}, "", 15},
      {"no answer", true, std::nullopt, unavailable,
       "Claude usage endpoint did not answer — backing off 300s", 300},
      {"first 401", true, HttpResponse{401, {}, "{}"}, Quota{},
       "Claude usage endpoint returned 401 — discarding the token and reloading credentials", 15},
      {"200 with windows", true, HttpResponse{200, {}, kWindowsBody}, windows, "", 300},
      {"204 with empty body", true, HttpResponse{204, {}, ""}, unavailable,
       "Claude usage endpoint answered with a body that is not JSON — backing off 300s", 300},
      {"200 not JSON", true, HttpResponse{200, {}, "<html>busy</html>"}, unavailable,
       "Claude usage endpoint answered with a body that is not JSON — backing off 300s", 300},
      {"200 JSON array", true, HttpResponse{200, {}, "[1,2]"}, unavailable,
       "Claude usage endpoint answered with a body that is not JSON — backing off 300s", 300},
      {"200 JSON scalar", true, HttpResponse{200, {}, "42"}, unavailable,
       "Claude usage endpoint answered with a body that is not JSON — backing off 300s", 300},
      {"200 without windows", true, HttpResponse{200, {}, R"({"extra_usage":null})"}, Quota{}, "",
       300},
      {"429 with Retry-After", true, HttpResponse{429, {{"retry-after", "120"}}, "{}"},
       Quota{std::nullopt, std::nullopt, Outage::rateLimited(at(120))},
       "Claude usage endpoint returned 429 — Retry-After: 120s, backing off until then", 120},
      {"429 with Retry-After 0 waits a minute", true,
       HttpResponse{429, {{"retry-after", "0"}}, "{}"},
       Quota{std::nullopt, std::nullopt, Outage::rateLimited(at(60))},
       "Claude usage endpoint returned 429 — Retry-After: 60s, backing off until then", 60},
      {"429 without Retry-After", true, HttpResponse{429, {}, "{}"},
       Quota{std::nullopt, std::nullopt, Outage::rateLimited(std::nullopt)},
       "Claude usage endpoint returned 429, no Retry-After header — backing off 300s", 300},
      {"503 with Retry-After", true, HttpResponse{503, {{"Retry-After", "30"}}, ""}, unavailable,
       "Claude usage endpoint returned 503 — Retry-After: 30s, backing off until then", 30},
      {"500 without Retry-After", true, HttpResponse{500, {}, "oops"}, unavailable,
       "Claude usage endpoint returned 500, no Retry-After header — backing off 300s", 300},
      {"403 missing scope", true, HttpResponse{403, {{"Retry-After", "5"}}, R"({"type":"error"})"},
       Quota{std::nullopt, std::nullopt, Outage::forbidden()},
       "Claude usage endpoint returned 403 — this login cannot read usage, waiting for a new token",
       3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A reset optional makes the token source report no token.
    if (!c.hasToken) h.tokens.token.reset();
    // The answer is queued even when no request is expected; it simply stays unconsumed.
    h.transport.answers.push_back(c.answer);
    Quota quota;
    std::string logged;
    {
      // The capture is scoped to the one call so later harness calls cannot add to the compared
      // text.
      test::StderrCapture capture;
      quota = h.client.fetchQuota(at(0));
      logged = capture.text();
    }
    // A token that appears without being published leaves the cache alone.
    if (!c.hasToken) h.tokens.token = "opaque-test-token-a";
    EXPECT_EQ(quota, c.expected);
    EXPECT_EQ(logged, c.logged.empty() ? "" : kPrefix + c.logged + "\n");
    // Without a token the client must not contact the transport at all.
    EXPECT_EQ(h.transport.requests.size(), c.hasToken ? 1u : 0u);
    // Lifetimes count from the call at offset 0 made above.
    h.expectLifetime(c.lifetime);
  }
}

// Pins the request shape: one GET with no body, a timeout count of 10, and the exact URL and
// header values.
TEST(ClaudeUsageClientTest, SendsOneGetWithTheHeadersInOrder) {
  Harness h;
  h.transport.answer(200, "{}");
  h.client.fetchQuota(at(0));
  ASSERT_EQ(h.transport.requests.size(), 1u);
  const HttpRequest& request = h.transport.requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://api.example.test/api/oauth/usage");
  // The headers are compared as an ordered vector, so reordering them fails this test; the bearer
  // value comes from the token source.
  EXPECT_EQ(request.headers, (Headers{{"Authorization", "Bearer opaque-test-token-a"},
                                      {"Accept", "application/json"},
                                      {"anthropic-beta", "oauth-2025-04-20"},
                                      {"User-Agent", "kestrov-ai-usage-plugin/test"}}));
  EXPECT_TRUE(request.body.empty());
  EXPECT_EQ(request.timeout.count(), 10.0);
}

// Without a token the empty quota is cached 15 s. Publishing a token ends that early, so the call
// at offset 1 asks at once instead of waiting until 15.
TEST(ClaudeUsageClientTest, NewTokenCutsTheCacheShortAndOldClockCountsAsFresh) {
  Harness h;
  h.tokens.token.reset();
  EXPECT_EQ(h.client.fetchQuota(at(0)), Quota{});
  EXPECT_TRUE(h.transport.requests.empty());

  // The store publishes a token a second later: the next call asks at once.
  h.tokens.publish("opaque-test-token-b");
  // A window with utilization but no resets_at still counts, with an empty reset time.
  h.transport.answer(200, R"({"five_hour":{"utilization":5}})");
  Quota quota = h.client.fetchQuota(at(1));
  ASSERT_EQ(h.transport.requests.size(), 1u);
  ASSERT_TRUE(quota.daily);
  EXPECT_EQ(quota.daily->percent, 5);

  // Within the 300 s the same generation is answered from the cache, also
  // for a `now` before the cache was filled (clock set back).
  EXPECT_EQ(h.client.fetchQuota(at(200)), quota);
  // A `now` 5000 s before the cache was filled is treated as fresh, not expired, so no request is
  // sent.
  EXPECT_EQ(h.client.fetchQuota(at(-5000)), quota);
  EXPECT_EQ(h.transport.requests.size(), 1u);
}

TEST(ClaudeUsageClientTest, UnauthorizedCountResetsOnlyOnSuccess) {
  // 401, 500, 401, 200, 401: the 500 does not reset the count, the 200 does.
  Harness h;
  h.transport.answer(401);
  h.transport.answer(500);
  h.transport.answer(401);
  h.transport.answer(200, "{}");
  h.transport.answer(401);
  const std::string m2 =
      "Claude usage endpoint returned 401 — discarding the token and reloading credentials";
  const std::string m3 =
      "Claude usage endpoint returned 401 again after reloading credentials — backing off 300s";
  const std::string m6 =
      "Claude usage endpoint returned 500, no Retry-After header — backing off 300s";
  // Calls are 1000 s apart, longer than any lifetime involved, so each one sends a request. The
  // second 401 counts as a repeat because the 500 between them did not reset the count; the 200
  // does, so the last 401 is a first again.
  const std::string expected[] = {m2, m6, m3, "", m2};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    test::StderrCapture capture;
    Quota expectedQuota;
    // Only the 500 yields an outage; the 401s and the 200 with an empty object return the empty
    // quota.
    if (i == 1) expectedQuota.outage = Outage::unavailable();
    EXPECT_EQ(h.client.fetchQuota(at(1000.0 * i)), expectedQuota);
    EXPECT_EQ(capture.text(), expected[i].empty() ? "" : kPrefix + expected[i] + "\n");
  }
  EXPECT_EQ(h.transport.requests.size(), 5u);
  // Every 401, first or repeated, discards the token. The harness token never changes, so all
  // three discards name it.
  EXPECT_EQ(h.tokens.discarded, (std::vector<std::string>(3, "opaque-test-token-a")));
}

// The first 401 is cached 15 s and the repeated one 300 s: the call at 15 sends the second
// request, and the call at 314 is still answered from cache.
TEST(ClaudeUsageClientTest, SecondUnauthorizedWaitsTheDefaultLifetime) {
  Harness h;
  h.transport.answer(401);
  h.transport.answer(401);
  test::StderrCapture quiet;
  h.client.fetchQuota(at(0));
  h.client.fetchQuota(at(15));  // the first 401 kept the quota for 15 s only
  EXPECT_EQ(h.transport.requests.size(), 2u);
  h.client.fetchQuota(at(15 + 299));
  EXPECT_EQ(h.transport.requests.size(), 2u);
}

// Retry-After is read as floating seconds, with blanks around it, a plus sign, an exponent or hex
// (0x10 gives 16). Negative, trailing text, nan and empty count as no header. Infinite or huge
// values clamp to one year. An HTTP date is taken as its distance from kStart (90 s ahead, or 0 if
// past) and must say GMT and name a real day.
TEST(ClaudeUsageClientTest, RetryAfterInBothFormsSetsLifetimeAndLogLine) {
  struct Case {
    const char* name;
    const char* header;
    std::optional<double> retry;  // absent: no usable Retry-After
  };
  // 365 × 86400 = 31,536,000 seconds.
  constexpr double kYear = 365.0 * 86400.0;
  const Case cases[] = {
      {"whole seconds", "120", 120},
      {"fraction truncated in the log", "2.7", 2.7},
      {"surrounding blanks", " \t45 ", 45},
      {"zero", "0", 0},
      {"plus sign and exponent", "+1.5e2", 150},
      {"hexadecimal", "0x10", 16},
      {"negative", "-5", std::nullopt},
      {"not a number", "12 seconds", std::nullopt},
      {"nan", "nan", std::nullopt},
      {"empty", "", std::nullopt},
      {"infinity clamped to a year", "inf", kYear},
      {"overflowing number clamped", "1e400", kYear},
      {"huge but finite clamped", "1e30", kYear},
      {"HTTP date ahead", "Sat, 06 Dec 2025 05:48:10 GMT", 90},
      {"HTTP date past", "Sat, 06 Dec 2025 05:45:10 GMT", 0},
      {"HTTP date far ahead clamped", "Fri, 31 Dec 9999 23:59:59 GMT", kYear},
      {"HTTP date in another zone", "Sat, 06 Dec 2025 05:48:10 UTC", std::nullopt},
      {"HTTP date impossible", "Sat, 31 Feb 2025 05:48:10 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.transport.answer(429, "{}", {{"Retry-After", c.header}});
    Quota quota;
    std::string logged;
    {
      test::StderrCapture capture;
      quota = h.client.fetchQuota(at(0));
      logged = capture.text();
    }
    ASSERT_TRUE(quota.outage);
    EXPECT_EQ(quota.outage->kind, Outage::Kind::RateLimited);
    if (c.retry) {
      // A rate limit waits at least a minute, and says so.
      double applied = std::max(*c.retry, 60.0);
      // The log shows the applied wait cut to a whole number of seconds.
      std::string n = std::to_string(static_cast<std::int64_t>(applied));
      EXPECT_EQ(logged, kPrefix + "Claude usage endpoint returned 429 — Retry-After: " + n +
                            "s, backing off until then\n");
      ASSERT_TRUE(quota.outage->until);
      // The outage's `until` is the call time plus the applied wait, checked to within a
      // millisecond.
      EXPECT_NEAR(toUnixSeconds(*quota.outage->until), kStart + applied, 1e-3);
      h.expectLifetime(applied);
    } else {
      EXPECT_EQ(logged, kPrefix +
                            "Claude usage endpoint returned 429, no Retry-After header — backing "
                            "off 300s\n");
      // Without a usable header the outage carries no `until` and the default 300 s lifetime
      // applies.
      EXPECT_FALSE(quota.outage->until);
      h.expectLifetime(300);
    }
  }
}

// Statuses other than 429 get no one-minute floor, so Retry-After 0 on a 503 expires the cache at
// once.
TEST(ClaudeUsageClientTest, OtherStatusesKeepTheServersRetryAfter) {
  Harness h;
  h.transport.answer(503, "", {{"Retry-After", "0"}});
  test::StderrCapture quiet;
  EXPECT_EQ(h.client.fetchQuota(at(0)).outage, Outage::unavailable());
  // A lifetime of 0 means even a second call at offset 0 sends a request.
  h.expectLifetime(0);
}

TEST(ClaudeUsageClientTest, RateLimitsInARowDoubleTheWaitUpToAnHour) {
  struct Step {
    long status;
    const char* retryAfter;  // nullptr: no header
    double wait;             // the back-off applied, and logged
  };
  // A persistent "Retry-After: 0" as the endpoint has been seen to send it,
  // then a success that ends the streak, then 429s without the header.
  const Step steps[] = {{429, "0", 60},      {429, "0", 120},     {429, "0", 240},
                        {429, "0", 480},     {429, "0", 960},     {429, "0", 1920},
                        {429, "0", 3600},    {429, "0", 3600},    {429, "7200", 7200},
                        {200, nullptr, 300}, {429, nullptr, 300}, {429, nullptr, 600},
                        {429, "30", 1200}};
  Harness h;
  double t = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(t);
    Headers headers;
    if (step.retryAfter) headers.emplace_back("Retry-After", step.retryAfter);
    h.transport.answer(step.status, "{}", headers);
    std::string logged;
    // The clock and the `now` argument both stand at t for this step.
    h.clock.set(at(t));
    {
      test::StderrCapture capture;
      Quota quota = h.client.fetchQuota(at(t));
      logged = capture.text();
      if (step.status == 429 && step.retryAfter) {
        // With a header, the outage names the moment the next request is allowed, t plus the
        // applied wait.
        EXPECT_EQ(quota.outage, Outage::rateLimited(at(t + step.wait)))
            << "the notice names the time of the next request";
      }
    }
    std::string n = std::to_string(static_cast<std::int64_t>(step.wait));
    if (step.status != 429) {
      EXPECT_EQ(logged, "");
    } else if (step.retryAfter) {
      EXPECT_EQ(logged, kPrefix + "Claude usage endpoint returned 429 — Retry-After: " + n +
                            "s, backing off until then\n");
    } else {
      EXPECT_EQ(logged, kPrefix +
                            "Claude usage endpoint returned 429, no Retry-After header — backing "
                            "off " +
                            n + "s\n");
    }
    std::size_t before = h.transport.requests.size();
    // One millisecond before the back-off ends no request may go out. Adding the wait to t then
    // puts the next step's call exactly at the end, where the queued answer is consumed.
    h.client.fetchQuota(at(t + step.wait - 0.001));
    EXPECT_EQ(h.transport.requests.size(), before) << "asked again within the back-off";
    t += step.wait;
  }
}

// A 403 is cached for 3600 s. At 3599 nothing is sent; at 3600 the same token is used again and
// gets the second 403. Publishing another token then ends that cache early, so the call at 3601
// asks at once.
TEST(ClaudeUsageClientTest, AForbiddenLoginWaitsForANewTokenOrAnHour) {
  Harness h;
  h.transport.answer(403, R"({"type":"error"})");
  h.transport.answer(403, R"({"type":"error"})");
  h.transport.answer(403, R"({"type":"error"})");
  test::StderrCapture quiet;
  EXPECT_EQ(h.client.fetchQuota(at(0)).outage, Outage::forbidden());
  h.client.fetchQuota(at(3599));
  EXPECT_EQ(h.transport.requests.size(), 1u);
  // The same token published again is no new token.
  h.client.fetchQuota(at(3600));
  EXPECT_EQ(h.transport.requests.size(), 2u);
  h.tokens.publish("opaque-test-token-b");
  h.client.fetchQuota(at(3601));
  EXPECT_EQ(h.transport.requests.size(), 3u);
  EXPECT_TRUE(h.tokens.discarded.empty()) << "a 403 is not a refused token";
}

// The limits array is read only when both five_hour and seven_day are missing or null. The session
// entry fills the first field and weekly_all the second, and weekly_scoped is ignored. If either
// window is present the array is ignored entirely. Entries whose percent is not a number, or that
// are not objects, are skipped, and a limits object that is not an array is ignored.
TEST(ClaudeUsageClientTest, TheLimitsArrayStandsInOnlyForMissingWindows) {
  const std::string limits =
      R"("limits":[{"kind":"weekly_scoped","group":"weekly","percent":75,"resets_at":null},)"
      R"({"kind":"session","group":"session","percent":12,)"
      R"("resets_at":"2026-09-24T20:00:00.000000+00:00","scope":null,"is_active":false},)"
      R"({"kind":"weekly_all","group":"weekly","percent":40.5,"resets_at":null}])";
  struct Case {
    const char* name;
    std::string body;
    Quota expected;
  };
  // The session reset has an all-zero fraction and a +00:00 offset; weekly_all has a null reset,
  // so it gets no time.
  const ClaudeQuotaWindow session{12, 1790280000};
  const ClaudeQuotaWindow weeklyAll{40.5, std::nullopt};
  const Case cases[] = {
      {"both windows null", R"({"five_hour":null,"seven_day":null,)" + limits + "}",
       Quota{session, weeklyAll, std::nullopt}},
      {"both windows missing", "{" + limits + "}", Quota{session, weeklyAll, std::nullopt}},
      {"one window present", R"({"five_hour":null,"seven_day":{"utilization":3},)" + limits + "}",
       Quota{std::nullopt, ClaudeQuotaWindow{3, std::nullopt}, std::nullopt}},
      {"entries without a number",
       R"({"limits":[{"kind":"session","percent":"12"},)"
       R"({"kind":"weekly_all"},7,{"kind":null}]})",
       Quota{}},
      {"limits not an array", R"({"limits":{"kind":"session","percent":1}})", Quota{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.transport.answer(200, c.body);
    EXPECT_EQ(h.client.fetchQuota(at(0)), c.expected);
  }
}

// Text reset times need a T, and a Z or a ±hh:mm offset. A fraction is optional but may not be
// empty, and it is cut toward zero, so 23:59:59.5 before 1970 gives 0 rather than −1. Offsets are
// subtracted, so 01:30:00+01:30 is the same instant as 00:00:00Z. Numbers are whole seconds with
// the fraction cut: 9999999999 stays seconds, 1735689600000 is divided by 1000, and values outside
// 64-bit seconds give no time. Utilization must be a number and is not clamped, and the window
// must be an object with it.
TEST(ClaudeUsageClientTest, WindowsAndResetTimesInEveryForm) {
  struct Case {
    const char* name;
    const char* fiveHour;  // JSON text of the "five_hour" member
    std::optional<ClaudeQuotaWindow> expected;
  };
  const Case cases[] = {
      {"Z without fraction", R"({"utilization":42.5,"resets_at":"2025-01-01T00:00:00Z"})",
       ClaudeQuotaWindow{42.5, 1735689600}},
      {"microseconds and +00:00",
       R"({"utilization":1,"resets_at":"2026-04-17T00:59:59.951713+00:00"})",
       ClaudeQuotaWindow{1, 1776387599}},
      {"zero fraction", R"({"utilization":1,"resets_at":"2025-01-01T00:00:00.000000Z"})",
       ClaudeQuotaWindow{1, 1735689600}},
      {"positive offset", R"({"utilization":1,"resets_at":"2025-01-01T01:30:00+01:30"})",
       ClaudeQuotaWindow{1, 1735689600}},
      {"negative offset", R"({"utilization":1,"resets_at":"2024-12-31T19:00:00-05:00"})",
       ClaudeQuotaWindow{1, 1735689600}},
      {"fraction before 1970 truncates toward zero",
       R"({"utilization":1,"resets_at":"1969-12-31T23:59:59.5Z"})", ClaudeQuotaWindow{1, 0}},
      {"no zone", R"({"utilization":1,"resets_at":"2025-01-01T00:00:00"})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"space for T", R"({"utilization":1,"resets_at":"2025-01-01 00:00:00Z"})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"offset without colon", R"({"utilization":1,"resets_at":"2025-01-01T00:00:00+0100"})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"empty fraction", R"({"utilization":1,"resets_at":"2025-01-01T00:00:00.Z"})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"impossible date", R"({"utilization":1,"resets_at":"2025-02-30T00:00:00Z"})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"date only", R"({"utilization":1,"resets_at":"2025-01-01"})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"seconds", R"({"utilization":1,"resets_at":1735689600})", ClaudeQuotaWindow{1, 1735689600}},
      {"milliseconds", R"({"utilization":1,"resets_at":1735689600000})",
       ClaudeQuotaWindow{1, 1735689600}},
      {"fractional seconds", R"({"utilization":1,"resets_at":1735689600.9})",
       ClaudeQuotaWindow{1, 1735689600}},
      {"just below the millisecond rule", R"({"utilization":1,"resets_at":9999999999})",
       ClaudeQuotaWindow{1, 9999999999}},
      {"beyond 64-bit seconds", R"({"utilization":1,"resets_at":1e300})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"beyond 64-bit seconds, negative", R"({"utilization":1,"resets_at":-1e300})",
       ClaudeQuotaWindow{1, std::nullopt}},
      {"null", R"({"utilization":1,"resets_at":null})", ClaudeQuotaWindow{1, std::nullopt}},
      {"object", R"({"utilization":1,"resets_at":{}})", ClaudeQuotaWindow{1, std::nullopt}},
      {"no resets_at, unclamped percent", R"({"utilization":150.25})",
       ClaudeQuotaWindow{150.25, std::nullopt}},
      {"utilization as a string", R"({"utilization":"42","resets_at":1735689600})", std::nullopt},
      {"no utilization", R"({"resets_at":1735689600})", std::nullopt},
      {"window null", "null", std::nullopt},
      {"window an array", "[42]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Each case is the body's only member, so the weekly window and the outage must stay empty.
    h.transport.answer(200, std::string(R"({"five_hour":)") + c.fiveHour + "}");
    Quota quota = h.client.fetchQuota(at(0));
    EXPECT_EQ(quota.daily, c.expected);
    EXPECT_FALSE(quota.weekly);
    EXPECT_FALSE(quota.outage);
  }
}

// The namespace-level fetchQuota, called with no harness, returns the empty quota.
TEST(ClaudeUsageClientTest, UnconfiguredSharedClientAnswersTheEmptyQuota) {
  EXPECT_EQ(ClaudeUsageClient::fetchQuota(at(0)), Quota{});
}

}  // namespace
}  // namespace kestrov
