// kestrov-fake-vendor: a loopback stand-in for the vendor's OAuth token
// endpoint and usage endpoint, for the demo and the end-to-end tests.
//
//   kestrov-fake-vendor [--port N] [--refresh-token T] [--client-id ID]
//                       [--accept-token T]... [--usage-script STEPS]
//                       [--usage-mode STEP] [--token-script STEPS]
//                       [--utilization FIVE,SEVEN] [--hold-token-answer FILE]
//                       [--no-stdin-watch]
//
// Prints "listening on http://127.0.0.1:PORT" as its first line on standard
// output, then one line per request on standard error (never a token). Stops
// on SIGTERM/SIGINT and when its standard input reaches end of file, so a
// parent that dies never leaves it running.
//
// Like the real token endpoint, it takes only its client id (else 400
// invalid_client) and each refresh token once (a spent one gives 400
// invalid_grant). With --hold-token-answer, a token request is carried out at
// once (the refresh token is spent), but its answer waits until FILE exists;
// "fake-vendor: holding the token answer" on standard error says when.
//
// Steps are comma-separated and used one per request; the last one repeats:
//   ok | 200         answer normally (usage: after checking the bearer token)
//   NNN              answer status NNN with a vendor-like error body
//   NNN-seconds:S    the same with "Retry-After: S"
//   NNN-date:S       the same with Retry-After as the HTTP date S seconds ahead
//   not-json         200 with a body that is not JSON
//   hang             accept the request and never answer (until shutdown)

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The public client id of Claude Code's tokens.
constexpr const char* kDefaultClientId = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
// The refresh token that kestrov-make-sample writes.
constexpr const char* kDefaultRefreshToken = "kestrov-sample-refresh-0";

struct Step {
  enum class Kind { Ok, Status, NotJson, Hang } kind = Kind::Ok;
  int status = 200;
  enum class Retry { None, Seconds, Date } retry = Retry::None;
  long retrySeconds = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "kestrov-fake-vendor: " << problem << "\n"
            << "usage: kestrov-fake-vendor [--port N] [--refresh-token T] [--client-id ID]\n"
               "         [--accept-token T]... [--usage-script STEPS] [--usage-mode STEP]\n"
               "         [--token-script STEPS] [--utilization FIVE,SEVEN]\n"
               "         [--hold-token-answer FILE] [--no-stdin-watch]\n"
               "steps: ok|200, NNN, NNN-seconds:S, NNN-date:S, not-json, hang\n";
  std::exit(2);
}

Step parseStep(const std::string& text) {
  Step step;
  if (text == "ok" || text == "200") return step;
  if (text == "not-json") return Step{Step::Kind::NotJson};
  if (text == "hang") return Step{Step::Kind::Hang};
  step.kind = Step::Kind::Status;
  std::size_t used = 0;
  try {
    step.status = std::stoi(text, &used);
    std::string rest = text.substr(used);
    if (rest.rfind("-seconds:", 0) == 0) {
      step.retry = Step::Retry::Seconds;
      step.retrySeconds = std::stol(rest.substr(9));
    } else if (rest.rfind("-date:", 0) == 0) {
      step.retry = Step::Retry::Date;
      step.retrySeconds = std::stol(rest.substr(6));
    } else if (!rest.empty()) {
      usage("bad step '" + text + "'");
    }
  } catch (const std::exception&) {
    usage("bad step '" + text + "'");
  }
  if (step.status < 100 || step.status > 599) usage("bad status in step '" + text + "'");
  return step;
}

std::vector<Step> parseScript(const std::string& text) {
  std::vector<Step> steps;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) steps.push_back(parseStep(item));
  if (steps.empty()) usage("empty script");
  return steps;
}

// "2026-04-17T00:59:59.951713+00:00", the form the real endpoint writes.
std::string internetTime(std::chrono::system_clock::time_point t) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(micros / 1000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros % 1000000));
  return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point t) {
  time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&seconds, &utc);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

class FakeVendor {
 public:
  std::vector<Step> usageScript{Step{}};
  std::vector<Step> tokenScript{Step{}};
  std::set<std::string> acceptedTokens;
  std::string refreshToken = kDefaultRefreshToken;
  std::string clientId = kDefaultClientId;
  double fiveHour = 42.0;
  double sevenDay = 17.0;
  std::string holdTokenAnswerUntil;  // a file path; empty: answer at once

  void install(httplib::Server& server) {
    server.Post("/v1/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      token(req, res);
      holdAnswer();
      note("POST /v1/oauth/token", res.status);
    });
    server.Get("/api/oauth/usage", [this](const httplib::Request& req, httplib::Response& res) {
      usage(req, res);
      note("GET /api/oauth/usage", res.status);
    });
  }

  // Wakes every hanging handler so the server can shut down.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }

 private:
  Step next(std::vector<Step>& script, std::size_t& used) {
    std::lock_guard lock(mutex_);
    Step step = script[std::min(used, script.size() - 1)];
    ++used;
    return step;
  }

  // Waits until the hold file exists (or shutdown), when one is set.
  void holdAnswer() {
    if (holdTokenAnswerUntil.empty()) return;
    const char line[] = "fake-vendor: holding the token answer\n";
    std::fwrite(line, 1, sizeof line - 1, stderr);
    std::unique_lock lock(mutex_);
    while (!stopping_ && access(holdTokenAnswerUntil.c_str(), F_OK) != 0) {
      wake_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  // Applies a step that is not "ok"; false when the handler should go on.
  bool scripted(const Step& step, httplib::Response& res) {
    switch (step.kind) {
      case Step::Kind::Ok:
        return false;
      case Step::Kind::Hang: {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_; });
        res.status = 503;
        return true;
      }
      case Step::Kind::NotJson:
        res.status = 200;
        res.set_content("<html><body>upstream busy</body></html>", "text/html");
        return true;
      case Step::Kind::Status:
        res.status = step.status;
        if (step.retry == Step::Retry::Seconds) {
          res.set_header("Retry-After", std::to_string(step.retrySeconds));
        } else if (step.retry == Step::Retry::Date) {
          res.set_header("Retry-After", httpDate(std::chrono::system_clock::now() +
                                                 std::chrono::seconds(step.retrySeconds)));
        }
        error(res, step.status, errorType(step.status),
              step.status == 429 ? "Rate limited. Please try again later." : "Scripted failure.");
        return true;
    }
    return false;
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    if (scripted(next(tokenScript, tokenUsed_), res)) return;
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!body.is_object() || body.value("grant_type", "") != "refresh_token") {
      res.status = 400;
      res.set_content(R"({"error":"invalid_request","error_description":"Invalid request"})",
                      "application/json");
      return;
    }
    if (body.value("client_id", "") != clientId) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_client","error_description":"Client not found"})",
                      "application/json");
      return;
    }
    if (body.value("refresh_token", "") != refreshToken) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"Invalid refresh token"})",
                      "application/json");
      return;
    }
    ++issued_;
    lastAccessToken_ = "fake-access-" + std::to_string(issued_);
    refreshToken = "fake-refresh-" + std::to_string(issued_);  // single use: rotate
    json answer = {{"token_type", "Bearer"},
                   {"access_token", lastAccessToken_},
                   {"expires_in", 28800},
                   {"refresh_token", refreshToken},
                   {"scope", "user:inference user:profile user:sessions:claude_code"}};
    res.status = 200;
    res.set_content(answer.dump(), "application/json");
  }

  void usage(const httplib::Request& req, httplib::Response& res) {
    if (scripted(next(usageScript, usageUsed_), res)) return;
    if (req.get_header_value("anthropic-beta") != "oauth-2025-04-20") {
      error(res, 400, "invalid_request_error", "Missing beta header.");
      return;
    }
    std::string authorization = req.get_header_value("Authorization");
    std::string presented =
        authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
    {
      std::lock_guard lock(mutex_);
      bool known = !presented.empty() &&
                   (presented == lastAccessToken_ || acceptedTokens.count(presented) > 0);
      if (!known) {
        error(res, 401, "authentication_error",
              "OAuth token has expired. Please obtain a new token or refresh your existing "
              "token.");
        return;
      }
    }
    // Five-hour window resets at the top of an hour a few hours on, the
    // seven-day one four days on; both with the endpoint's microseconds.
    auto now = std::chrono::system_clock::now();
    auto hour = std::chrono::floor<std::chrono::hours>(now);
    auto fraction = std::chrono::microseconds(951713);
    json answer = {
        {"five_hour",
         {{"utilization", fiveHour},
          {"resets_at",
           internetTime(hour + std::chrono::hours(3) - std::chrono::seconds(1) + fraction)}}},
        {"seven_day",
         {{"utilization", sevenDay},
          {"resets_at",
           internetTime(hour + std::chrono::hours(97) - std::chrono::seconds(1) + fraction)}}},
        {"seven_day_opus", nullptr},
        {"seven_day_sonnet",
         {{"utilization", 3.0},
          {"resets_at",
           internetTime(hour + std::chrono::hours(97) - std::chrono::seconds(1) + fraction)}}},
        {"extra_usage",
         {{"is_enabled", false},
          {"monthly_limit", nullptr},
          {"used_credits", nullptr},
          {"utilization", nullptr}}},
    };
    res.status = 200;
    res.set_content(answer.dump(), "application/json");
  }

  static const char* errorType(int status) {
    switch (status) {
      case 401:
        return "authentication_error";
      case 403:
        return "permission_error";
      case 429:
        return "rate_limit_error";
      case 529:
        return "overloaded_error";
      default:
        return status >= 500 ? "api_error" : "invalid_request_error";
    }
  }

  static void error(httplib::Response& res, int status, const std::string& type,
                    const std::string& message) {
    res.status = status;
    json body = {{"type", "error"},
                 {"error", {{"type", type}, {"message", message}}},
                 {"request_id", "req_fake0000000000000000"}};
    res.set_content(body.dump(), "application/json");
  }

  static void note(const char* what, int status) {
    std::string line = "fake-vendor: " + std::string(what) + " -> " + std::to_string(status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t usageUsed_ = 0;
  std::size_t tokenUsed_ = 0;
  int issued_ = 0;
  std::string lastAccessToken_;
};

}  // namespace

int main(int argc, char** argv) {
  FakeVendor vendor;
  int port = 0;
  bool watchStdin = true;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(option + " needs a value");
      return argv[++i];
    };
    if (option == "--port") {
      port = std::atoi(value().c_str());
    } else if (option == "--refresh-token") {
      vendor.refreshToken = value();
    } else if (option == "--client-id") {
      vendor.clientId = value();
    } else if (option == "--accept-token") {
      vendor.acceptedTokens.insert(value());
    } else if (option == "--usage-script" || option == "--usage-mode") {
      vendor.usageScript = parseScript(value());
    } else if (option == "--token-script") {
      vendor.tokenScript = parseScript(value());
    } else if (option == "--utilization") {
      std::string pair = value();
      if (std::sscanf(pair.c_str(), "%lf,%lf", &vendor.fiveHour, &vendor.sevenDay) != 2) {
        usage("--utilization takes FIVE,SEVEN");
      }
    } else if (option == "--hold-token-answer") {
      vendor.holdTokenAnswerUntil = value();
    } else if (option == "--no-stdin-watch") {
      watchStdin = false;
    } else {
      usage("unknown option " + option);
    }
  }

  // Block the stop signals in every thread; one thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  vendor.install(server);
  auto stopAll = [&] {
    vendor.stop();
    // stop() does nothing before the server runs: wait until it does.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.stop();
  };

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "kestrov-fake-vendor: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread([&] {
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    stopAll();
  }).detach();
  if (watchStdin) {
    std::thread([&] {
      char buffer[256];
      while (true) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      stopAll();
    }).detach();
  }

  server.listen_after_bind();
  vendor.stop();
  std::fflush(stderr);
  // The watcher threads may still be blocked in read or sigwait.
  std::_Exit(0);
}
