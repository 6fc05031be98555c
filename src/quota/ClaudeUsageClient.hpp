#pragma once

#include <cstdint>
#include <optional>

#include "common/Time.hpp"
#include "common/TimedCache.hpp"
#include "platform/Clock.hpp"
#include "platform/HttpTransport.hpp"
#include "quota/AccessTokenSource.hpp"

namespace kestrov {

// One quota window as the usage endpoint reports it.
struct ClaudeQuotaWindow {
  // The used share of the window in percent, unscaled and unclamped.
  double percent = 0;
  // When the window resets, in whole seconds since the epoch; absent when the
  // answer named no usable instant.
  std::optional<std::int64_t> resetsAt;

  bool operator==(const ClaudeQuotaWindow&) const = default;
};

namespace ClaudeUsageClient {

// Why no figures could be had.
struct Outage {
  enum class Kind {
    // The endpoint answered 429; `until` is when asking again makes sense.
    RateLimited,
    // No answer, a body that is not a JSON object, or another failing status.
    Unavailable,
    // The endpoint answered 403: this login may not read the usage (a token
    // without the user:profile scope); only a new token can help.
    Forbidden,
  };
  Kind kind = Kind::Unavailable;
  // Only for RateLimited, and only when the server gave a usable Retry-After.
  std::optional<TimePoint> until;

  static Outage unavailable() { return {Kind::Unavailable, std::nullopt}; }
  static Outage rateLimited(std::optional<TimePoint> until) { return {Kind::RateLimited, until}; }
  static Outage forbidden() { return {Kind::Forbidden, std::nullopt}; }
  bool operator==(const Outage&) const = default;
};

// What the Claude widget reads. The empty quota (all absent) means no figures
// yet: no token, a token just refused, or an answer without windows.
struct Quota {
  // "five_hour" and "seven_day"; when the answer has neither, the "limits"
  // entries of kind "session" and "weekly_all".
  std::optional<ClaudeQuotaWindow> daily;
  std::optional<ClaudeQuotaWindow> weekly;
  std::optional<Outage> outage;

  bool operator==(const Quota&) const = default;
};

// The usage endpoint's client with its one-entry cache. The cache lifetime
// follows the server's back-off wishes, and a newly published token (a changed
// generation of the token source) cuts it short. A rate limit waits at least
// a minute, doubling while it lasts (up to an hour); a 403 waits an hour for
// a new token. Not thread-safe: one caller.
class Client {
 public:
  // `clock` supplies the current instant for Retry-After and rate-limit ends;
  // the cache itself runs on the `now` handed to fetchQuota.
  Client(AccessTokenSource& tokens, HttpTransport& transport, const Clock& clock);

  // The cached quota while fresh; otherwise one blocking request. Never
  // throws: failures become an outage or the empty quota, plus a back-off.
  Quota fetchQuota(TimePoint now);

 private:
  struct Outcome {
    Quota quota;
    std::optional<Seconds> backOff;  // absent means the default
  };
  Outcome fetchQuotaUncached();
  Outcome rateLimited(std::optional<Seconds> retry);
  std::optional<Seconds> retryAfter(const HttpResponse& response) const;

  AccessTokenSource& tokens_;
  HttpTransport& transport_;
  const Clock& clock_;

  TimedCache<Quota> cache_;
  std::int64_t cachedGeneration_ = -1;
  std::int64_t consecutiveUnauthorized_ = 0;
  // 429 answers in a row, and the back-off the last one got.
  std::int64_t consecutiveRateLimited_ = 0;
  Seconds lastRateLimitBackOff_{0};
};

// Makes `client` the one behind fetchQuota(now). main calls it once, before
// the first read; the client must outlive every caller.
void install(Client& client);

// The installed client's fetchQuota(now); the empty quota before install().
Quota fetchQuota(TimePoint now);

}  // namespace ClaudeUsageClient
}  // namespace kestrov
