#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "platform/HttpTransport.hpp"

namespace kestrov::test {

// Answers requests from a queue of scripted responses (nullopt: no answer)
// and records every request. An empty queue gives no answer.
class FakeHttpTransport : public HttpTransport {
 public:
  std::deque<std::optional<HttpResponse>> answers;
  std::vector<HttpRequest> requests;

  std::optional<HttpResponse> synchronousData(const HttpRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    std::optional<HttpResponse> answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  // Queues an answer with this status, body and header fields.
  void answer(long status, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    answers.push_back(HttpResponse{status, std::move(headers), std::move(body)});
  }
  void noAnswer() { answers.push_back(std::nullopt); }
};

}  // namespace kestrov::test
