// The Retry-After header of a 429 answer: a number of seconds or an HTTP date
// (IMF-fixdate). The C library is the second opinion on dates: a header that
// strptime reads and strftime writes back the same (weekday aside) must give
// exactly that instant as the end of the rate limit, and any date the client
// takes must be one the C library reads the same way.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzInput.hpp"
#include "common/Whitespace.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeHttpTransport.hpp"
#include "fakes/FakeTokenSource.hpp"
#include "platform/CLocaleNumber.hpp"
#include "quota/ClaudeUsageClient.hpp"

using namespace kestrov;

namespace {

// 2026-01-01T00:00:00Z: dates from two hours to three hundred days after it
// are taken as they are by every back-off rule.
constexpr std::int64_t kNow = 1'767'225'600;
constexpr std::int64_t kFrom = kNow + 7200;
constexpr std::int64_t kTo = kNow + 300 * 86400;

// The instant of an IMF-fixdate by the C library, when the text is exactly
// the canonical form of that instant.
std::optional<std::int64_t> canonicalHttpDate(const std::string& text) {
  tm fields{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  time_t seconds = timegm(&fields);
  tm back{};
  if (gmtime_r(&seconds, &back) == nullptr) return std::nullopt;
  char canonical[64];
  if (strftime(canonical, sizeof canonical, "%a, %d %b %Y %H:%M:%S GMT", &back) == 0) {
    return std::nullopt;
  }
  // The weekday is redundant and is not checked against the date, but it
  // must be one of the seven names as written (strptime ignores case).
  static const std::string kWeekdays = "Mon Tue Wed Thu Fri Sat Sun";
  std::size_t weekday = text.size() < 3 ? std::string::npos : kWeekdays.find(text.substr(0, 3));
  if (weekday == std::string::npos || weekday % 4 != 0 || text.size() != std::strlen(canonical) ||
      text.compare(3, std::string::npos, canonical + 3) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string header(fuzz::asText(data, size));
  test::FakeTokenSource tokens;
  tokens.token = "token";
  test::FakeHttpTransport transport;
  test::FakeClock clock(fromUnixSeconds(static_cast<double>(kNow)));
  transport.answer(429, "{}", {{"Retry-After", header}});
  ClaudeUsageClient::Client client(tokens, transport, clock);
  ClaudeUsageClient::Quota quota = client.fetchQuota(clock.now());
  if (!quota.outage || quota.outage->kind != ClaudeUsageClient::Outage::Kind::RateLimited) {
    std::abort();
  }
  std::optional<TimePoint> until = quota.outage->until;
  if (until && *until < clock.now()) std::abort();

  // Plain numbers are the C library's own conversion; dates are checked here,
  // in both directions, within the window where the end is the date itself.
  std::string trimmed(trimSpaces(header));
  bool number = parseCLocaleDouble(trimmed).has_value();
  std::optional<std::int64_t> reference = canonicalHttpDate(trimmed);
  if (reference && *reference >= kFrom && *reference <= kTo) {
    if (!until || toUnixWholeSeconds(*until) != *reference) std::abort();
  }
  if (until && !number) {
    std::int64_t end = toUnixWholeSeconds(*until);
    if (end > kFrom && end < kTo && (!reference || *reference != end)) std::abort();
  }
  return 0;
}
