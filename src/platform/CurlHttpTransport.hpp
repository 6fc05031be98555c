#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/HttpTransport.hpp"

namespace kestrov {

// Initialises libcurl for the whole process. main calls it first, before any
// other thread exists; the transport calls it too (once only) in case it was
// not called.
void initializeHttp();

// An HTTP(S) transport on libcurl. Each exchange runs on a detached thread of
// its own; the caller waits until the request's timeout plus a grace period
// and then abandons (does not cancel) an exchange that has not finished.
// Redirects are followed only to https (or to plain http on a loopback host
// when the request itself went to one), and an Authorization header is sent
// only to the origin of the request. Proxies come from the environment, as
// libcurl reads them, except that loopback hosts are always reached directly.
class CurlHttpTransport final : public HttpTransport {
 public:
  explicit CurlHttpTransport(Seconds grace = Seconds(2.0)) : grace_(grace) {}
  std::optional<HttpResponse> synchronousData(const HttpRequest& request) override;

 private:
  Seconds grace_;
};

// Runs `exchange` on a new detached thread and waits for its result at most
// `wait`. Returns nullopt when the wait ends first (the exchange runs on and
// its late result is dropped) or when no thread could be started.
std::optional<HttpResponse> awaitExchange(std::function<std::optional<HttpResponse>()> exchange,
                                          Seconds wait);

// The process-wide transport. Never destroyed.
HttpTransport& systemHttpTransport();

namespace HTTPClient {
// Sends one request through the process-wide transport and blocks until the
// answer or the request's timeout plus 2 seconds. Any HTTP status is an
// answer; nullopt means none came (transport failure, timeout, deadline).
std::optional<HttpResponse> synchronousData(const HttpRequest& request);
}  // namespace HTTPClient

}  // namespace kestrov
