#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Time.hpp"

namespace kestrov {

// One HTTP request, fully prepared by the caller.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Header fields in the order they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The request's own timeout; the blocking call waits at most this plus a
  // grace period.
  Seconds timeout{10.0};
};

// An answer as it came: any status, 4xx and 5xx included.
struct HttpResponse {
  long status = 0;
  // Header fields of the final response, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header field of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends one request and blocks until the answer or a hard deadline. An
// interface so that everything above the HTTP layer can be tested with a fake.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The body and response, or nullopt when the exchange produced no answer
  // (transport failure, timeout, deadline passed).
  virtual std::optional<HttpResponse> synchronousData(const HttpRequest& request) = 0;
};

}  // namespace kestrov
