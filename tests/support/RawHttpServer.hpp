#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrov::test {

// A loopback server that answers with raw bytes, for the faults a real HTTP
// library would not commit: endless bodies, stalls, odd headers. It serves
// one connection at a time on a thread of its own. Every wait inside is
// bounded by the stop flag, so destroying it ends the thread promptly.
class RawHttpServer {
 public:
  enum class After { Close, KeepOpen };
  // Called for each connection with the server, the connection's descriptor
  // and the request read from it (empty when requests are not read).
  using Handler =
      std::function<After(const RawHttpServer& server, int fd, const std::string& request)>;

  // Listens on `host` (a loopback address such as 127.0.0.2) on a free
  // port. Without `readsRequests`, the handler gets the connection as soon
  // as it is accepted (for a peer that expects a TLS handshake).
  RawHttpServer(std::string host, Handler handler, bool readsRequests = true);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://HOST:PORT".
  std::string origin() const;
  int port() const { return port_; }
  // Every request read so far (head and body as received), in order.
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  int connections() const { return connections_; }

  // Writes all of `bytes` unless the peer goes away or the server stops.
  bool sendAll(int fd, std::string_view bytes) const;
  bool stopping() const { return stop_; }

 private:
  void serve();
  std::string readRequest(int fd) const;

  std::string host_;
  Handler handler_;
  bool readsRequests_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> parked_;  // connections kept open until the end
  std::thread thread_;
};

}  // namespace kestrov::test
