/*
 * Drives CurlHttpTransport against real loopback endpoints. LoopbackServer wraps an httplib server
 * on its own thread and records what each handler saw. RawHttpServer misbehaves at the socket
 * level, and bare sockets give a listener that never accepts and a port nobody listens on. The
 * tests cover statuses, bodies and headers, timeouts on stalled exchanges, awaitExchange
 * abandoning late work, and how redirects treat Authorization, methods and bodies. Each failure
 * tested here comes back as std::nullopt.
 */
#include "platform/CurlHttpTransport.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/RawHttpServer.hpp"

namespace kestrov {
namespace {

// What a handler of the loopback server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  // Empty when the request had no such header, which is get_header_value's default.
  std::string authorization;
  std::string contentType;
  std::string body;
};

// A real HTTP server on a loopback port (bound at once, so that its URL is
// known), serving from its own thread once started. Routes are added before
// start().
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    port_ = server.bind_to_any_port("127.0.0.1");
  }
  // Stops the accept loop, then joins the thread if start() made one.
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    ASSERT_GT(port_, 0);
    // The accept loop runs on its own thread so the test thread stays free to send requests.
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not begun yet, so the
    // test waits for it (a few microseconds) before going on.
    while (!server.is_running()) std::this_thread::yield();
  }
  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // A handler that records the request and answers 200 with `reply`.
  httplib::Server::Handler recorder(std::string reply) {
    // Runs on the server's threads while the test reads seen(), hence the lock around seen_.
    return [this, reply](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{request.method, request.path, request.get_header_value("Authorization"),
                           request.get_header_value("Content-Type"), request.body});
      response.set_content(reply, "text/plain");
    };
  }
  // Returns a copy taken under the lock, so the caller never reads seen_ while a handler appends.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  httplib::Server server;

 private:
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A GET with no headers or body, with a five-second budget unless told otherwise.
HttpRequest requestFor(const std::string& url, Seconds timeout = Seconds(5.0)) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs initializeHttp() before any request of the test is made.
  void SetUp() override { initializeHttp(); }
  CurlHttpTransport transport;
};

TEST_F(HttpClientTest, EveryStatusComesBackWithItsBodyAndHeaders) {
  LoopbackServer server;
  server.server.Get(
      "/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
        // The status comes from the path. Every answer carries Retry-After, and only 204 comes
        // without a body.
        response.status = std::stoi(request.matches[1]);
        response.set_header("Retry-After", "120");
        if (response.status != 204)
          response.set_content("body of " + std::string(request.matches[1]), "text/plain");
      });
  server.start();

  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, "body of 200"},
                        {401, "body of 401"},
                        {500, "body of 500"},
                        {429, "body of 429"},
                        {204, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto response =
        transport.synchronousData(requestFor(server.url("/status/" + std::to_string(c.status))));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    // Looked up in lower case although sent as Retry-After, so the header lookup must ignore case.
    EXPECT_EQ(response->header("retry-after"), "120");
  }
}

TEST_F(HttpClientTest, PostSendsMethodHeadersAndBody) {
  LoopbackServer server;
  server.server.Post("/token", server.recorder("ok"));
  server.start();

  HttpRequest request = requestFor(server.url("/token"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer opaque"}};
  request.body = R"({"grant_type":"refresh_token"})";
  // Goes through HTTPClient's static entry point instead of the fixture's transport.
  auto response = HTTPClient::synchronousData(request);

  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "ok");
  ASSERT_EQ(server.seen().size(), 1u);
  const Seen seen = server.seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.authorization, "Bearer opaque");
  EXPECT_EQ(seen.body, request.body);
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreNotSent) {
  LoopbackServer server;
  server.server.Get("/x", server.recorder("ok"));
  server.start();
  HttpRequest request = requestFor(server.url("/x"));
  // The CR LF would start a second header line; the request must be refused before anything
  // reaches the server.
  request.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  EXPECT_EQ(transport.synchronousData(request), std::nullopt);
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientTest, AServerThatNeverAnswersGivesNothingWithinTheTimeoutPlusGrace) {
  // A socket that listens but never accepts: the connection completes in the
  // kernel's backlog and the request is never read.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listens but never calls accept(); the kernel still completes connections into this backlog of
  // four.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // Bound with port 0, so the kernel chose the port; getsockname reads it back for the URL.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  auto start = std::chrono::steady_clock::now();
  auto response = transport.synchronousData(requestFor(url, Seconds(0.3)));
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  ::close(listener);

  EXPECT_EQ(response, std::nullopt);
  // Allows two seconds of grace beyond the 0.3-second budget.
  EXPECT_LT(elapsed.count(), 0.3 + 2.0);
}

// Each fault must end in nothing within the budget plus grace, over exactly one connection, which
// shows no retry was made.
TEST_F(HttpClientTest, ATricklingOrStalledServerIsBoundedByTheTimeout) {
  using test::RawHttpServer;
  struct Case {
    const char* fault;
    const char* scheme;
    // False for TLS, whose client sends a handshake rather than an HTTP request.
    bool readsRequests;
    RawHttpServer::Handler handler;
  };
  const Case cases[] = {
      {"a body of a byte at a time, for ever", "http", true,
       [](const RawHttpServer& server, int fd, const std::string&) {
         if (!server.sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) {
           return RawHttpServer::After::Close;
         }
         // Each byte keeps the transfer alive; only the whole budget ends it.
         while (server.sendAll(fd, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return RawHttpServer::After::Close;
       }},
      {"a status line that never ends", "http", true,
       [](const RawHttpServer& server, int fd, const std::string&) {
         server.sendAll(fd, "HTTP/1.1 2");
         return RawHttpServer::After::KeepOpen;
       }},
      {"a TLS handshake that never finishes", "https", false,
       [](const RawHttpServer&, int, const std::string&) {
         return RawHttpServer::After::KeepOpen;  // the ClientHello is never answered
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    RawHttpServer server("127.0.0.1", c.handler, c.readsRequests);
    std::string origin = server.origin();
    std::string url = c.scheme + origin.substr(origin.find(':')) + "/x";
    auto start = std::chrono::steady_clock::now();
    auto response = transport.synchronousData(requestFor(url, Seconds(0.3)));
    Seconds elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response, std::nullopt);
    EXPECT_LT(elapsed.count(), 0.3 + 2.0);
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST_F(HttpClientTest, ARefusedConnectionGivesNothing) {
  // Binds to a kernel-chosen port without listening, then closes the socket, so a connection to
  // that port is refused.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);  // nothing listens on that port now
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  EXPECT_EQ(transport.synchronousData(requestFor(url)), std::nullopt);
}

// The exchange blocks until released. awaitExchange must give up after 0.05 seconds, and the
// shared_ptrs keep both promises alive for the exchange that runs on alone.
TEST(AwaitExchangeTest, AnExchangePastTheDeadlineIsAbandonedAndFinishesAlone) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> done = finished->get_future();

  auto result = awaitExchange(
      [released, finished]() -> std::optional<HttpResponse> {
        released.wait();
        // Signals that the abandoned exchange reached its end despite the caller having gone.
        finished->set_value();
        return HttpResponse{200, {}, "late"};
      },
      Seconds(0.05));
  EXPECT_EQ(result, std::nullopt);

  // The late answer lands in the box that only the exchange still holds.
  release->set_value();
  // Waits for the late exchange to finish before the test ends.
  done.wait();
}

TEST(AwaitExchangeTest, AnAnswerInTimeIsReturnedAndAThrowingExchangeGivesNothing) {
  auto answer = awaitExchange(
      [] {
        return std::optional<HttpResponse>(HttpResponse{401, {}, "no"});
      },
      Seconds(5.0));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "no");

  auto failed = awaitExchange(
      []() -> std::optional<HttpResponse> { throw std::runtime_error("broken"); }, Seconds(5.0));
  EXPECT_EQ(failed, std::nullopt);
}

class HttpRedirectTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    other.server.Get("/final", other.recorder("other final"));
    other.server.Post("/final", other.recorder("other final"));
    // Builds a handler that answers with the given status (302 by default) and a Location header.
    auto redirect = [](std::string location, int status = 302) {
      return [location, status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_header("Location", location);
      };
    };
    home.server.Get("/final", home.recorder("home final"));
    home.server.Get("/same", redirect("/final"));
    home.server.Post("/see-other", redirect("/final", 303));
    home.server.Post("/elsewhere", redirect(other.url("/final"), 307));
    home.server.Get("/elsewhere", redirect(other.url("/final")));
    home.server.Post("/elsewhere-308", redirect(other.url("/final"), 308));
    home.server.Post("/same-307", redirect("/final", 307));
    home.server.Post("/final", home.recorder("home final"));
    home.server.Get("/back-home", redirect(other.url("/to-home")));
    other.server.Get("/to-home", redirect(home.url("/final")));
    home.server.Get("/plain-http", redirect("http://proxy.example.test/final"));
    home.server.Get("/loop", redirect("/loop"));
    home.start();
    other.start();
  }

  // A request to home carrying Authorization; a POST also gets a JSON body and Content-Type.
  HttpRequest authorized(const std::string& path, std::string method = "GET") {
    HttpRequest request = requestFor(home.url(path));
    request.method = std::move(method);
    request.headers = {{"Authorization", "Bearer opaque"}};
    if (request.method == "POST") {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = "{}";
    }
    return request;
  }

  LoopbackServer home{"127.0.0.1"};
  LoopbackServer other{"localhost"};  // another origin: other host name and port
};

TEST_F(HttpRedirectTest, ASameOriginRedirectKeepsTheAuthorization) {
  auto response = transport.synchronousData(authorized("/same"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "home final");
  ASSERT_EQ(home.seen().size(), 1u);
  // A same-origin redirect keeps the Authorization header.
  EXPECT_EQ(home.seen()[0].authorization, "Bearer opaque");
}

TEST_F(HttpRedirectTest, AnotherOriginNeverSeesTheAuthorization) {
  auto response = transport.synchronousData(authorized("/elsewhere"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "other final");
  ASSERT_EQ(other.seen().size(), 1u);
  // Authorization is dropped on the hop to the other origin, and a 302 GET stays a GET.
  EXPECT_EQ(other.seen()[0].authorization, "");
  EXPECT_EQ(other.seen()[0].method, "GET");
}

TEST_F(HttpRedirectTest, ABodyNeverFollowsARedirectToAnotherOrigin) {
  // 307 and 308 keep the method and would send the body again (a token
  // request's body holds the refresh token): the redirect comes back as it is.
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    auto response = transport.synchronousData(
        authorized(status == 307 ? "/elsewhere" : "/elsewhere-308", "POST"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, status);
    // The other origin received nothing, and the 307 or 308 itself is the response.
    EXPECT_TRUE(other.seen().empty());
  }
  // Within the origin it goes along.
  auto same = transport.synchronousData(authorized("/same-307", "POST"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->body, "home final");
  ASSERT_EQ(home.seen().size(), 1u);
  EXPECT_EQ(home.seen()[0].method, "POST");
  EXPECT_EQ(home.seen()[0].body, "{}");
}

TEST_F(HttpRedirectTest, ARedirectBackToTheOriginDoesNotRegainTheAuthorization) {
  auto response = transport.synchronousData(authorized("/back-home"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "home final");
  ASSERT_EQ(home.seen().size(), 1u);
  // Once dropped on the hop away, Authorization stays dropped when the chain comes back to home.
  EXPECT_EQ(home.seen()[0].authorization, "");
}

TEST_F(HttpRedirectTest, SeeOtherTurnsAPostIntoAGetWithoutBody) {
  auto response = transport.synchronousData(authorized("/see-other", "POST"));
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(home.seen().size(), 1u);
  // A 303 answer to a POST is followed with a GET that carries neither the body nor Content-Type.
  EXPECT_EQ(home.seen()[0].method, "GET");
  EXPECT_EQ(home.seen()[0].body, "");
  EXPECT_EQ(home.seen()[0].contentType, "");
}

TEST_F(HttpRedirectTest, PlainHttpOffLoopbackIsNotFollowed) {
  auto response = transport.synchronousData(authorized("/plain-http"));
  ASSERT_TRUE(response.has_value());
  // A plain-http target off loopback isn't followed; the 302 comes back with its Location intact.
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), "http://proxy.example.test/final");
}

TEST_F(HttpRedirectTest, EndlessRedirectsGiveNothing) {
  // A route that redirects to itself must end in nothing rather than loop.
  EXPECT_EQ(transport.synchronousData(authorized("/loop")), std::nullopt);
}

}  // namespace
}  // namespace kestrov
