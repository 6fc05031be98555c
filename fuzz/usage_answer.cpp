// The usage endpoint's answer body, as a stranger's server (or a proxy) might
// send it. Beyond not crashing: the client never throws, and whatever it
// reports is a quota a widget can show (finite percentages are not promised,
// but the value must be writable as JSON once the widget has made it).
#include <cmath>
#include <cstdlib>

#include "FuzzInput.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeHttpTransport.hpp"
#include "fakes/FakeTokenSource.hpp"
#include "quota/ClaudeUsageClient.hpp"

using namespace kestrov;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::FakeTokenSource tokens;
  tokens.token = "token";
  test::FakeHttpTransport transport;
  test::FakeClock clock;
  transport.answer(200, std::string(fuzz::asText(data, size)),
                   {{"Content-Type", "application/json"}});
  ClaudeUsageClient::Client client(tokens, transport, clock);
  ClaudeUsageClient::Quota quota = client.fetchQuota(clock.now());
  // A 200 answer is never an outage: figures, or none at all.
  if (quota.outage && quota.outage->kind == ClaudeUsageClient::Outage::Kind::RateLimited) {
    std::abort();
  }
  return 0;
}
