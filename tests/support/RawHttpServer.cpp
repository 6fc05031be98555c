/*
 * Runs a loopback server on a thread of its own. The constructor binds a free port on `host_` and
 * starts `serve` on `thread_`. `serve` accepts one connection at a time, reads one request into
 * `requests_` when `readsRequests_` is set, and hands the descriptor to the handler. The
 * destructor sets `stop_`, which every poll loop here checks at least every kPollMs, then joins
 * the thread and closes the listener and the parked connections. `mutex_` guards `requests_` and
 * `parked_`, which the serving thread writes while the test reads them.
 */
#include "support/RawHttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kestrov::test {
namespace {

// How long one wait lasts before the stop flag is looked at again.
constexpr int kPollMs = 20;

// Any positive poll result counts as readable, hangup and error included; the recv or accept that
// follows then reports it. Returns false on stop or on a poll error other than EINTR.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

RawHttpServer::RawHttpServer(std::string host, Handler handler, bool readsRequests)
    : host_(std::move(host)), handler_(std::move(handler)), readsRequests_(readsRequests) {
  // SOCK_CLOEXEC keeps the listener out of children the test spawns.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 so the kernel picks a free port, which getsockname reads back. inet_pton
  // accepts only a numeric IPv4 address.
  if (listenFd_ < 0 || ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + host_);
  }
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, after `port_` is known.
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // `stop_` is set before the join so the serving thread's waits end within about kPollMs.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
  // Parked descriptors are closed only after the join, so no push can race this loop.
  for (int fd : parked_) ::close(fd);
}

std::string RawHttpServer::origin() const {
  return "http://" + host_ + ":" + std::to_string(port_);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RawHttpServer::sendAll(int fd, std::string_view bytes) const {
  while (!bytes.empty() && !stop_) {
    pollfd p{fd, POLLOUT, 0};
    // A poll that times out just loops again, so the stop flag is looked at between waits.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 or fails with anything but EINTR gives false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

std::string RawHttpServer::readRequest(int fd) const {
  std::string request;
  std::size_t wanted = std::string::npos;  // the whole length, once the head is in
  char buffer[4096];
  while (request.size() < wanted && readable(fd, stop_)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // When the peer closes or fails, whatever has arrived so far is returned.
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
    std::size_t headEnd = request.find("\r\n\r\n");
    if (wanted == std::string::npos && headEnd != std::string::npos) {
      std::size_t length = 0;
      // Only two spellings of the field are matched, mixed case and all lowercase. 17 is the
      // length of "\r\nContent-Length:", and strtoul skips the spaces after the colon.
      std::size_t field = request.find("\r\nContent-Length:");
      if (field == std::string::npos) field = request.find("\r\ncontent-length:");
      // A match past the head's end would be inside the body, so it is ignored.
      if (field != std::string::npos && field < headEnd) {
        length = std::strtoul(request.c_str() + field + 17, nullptr, 10);
      }
      // With the head ending at offset 100 and Content-Length 5, `wanted` is 109. Without the
      // field, the head alone is wanted. Extra bytes that arrived in the same recv are kept.
      wanted = headEnd + 4 + length;
    }
  }
  return request;
}

void RawHttpServer::serve() {
  while (readable(listenFd_, stop_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop waits again.
    if (fd < 0) continue;
    ++connections_;
    std::string request;
    if (readsRequests_) {
      request = readRequest(fd);
      std::lock_guard lock(mutex_);
      // The request is recorded even when it is empty or cut short.
      requests_.push_back(request);
    }
    // The handler runs on the serving thread, so no other connection is accepted until it returns.
    // KeepOpen leaves the descriptor open until the destructor.
    if (handler_(*this, fd, request) == After::KeepOpen) {
      std::lock_guard lock(mutex_);
      parked_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

}  // namespace kestrov::test
