/*
 * Gives a test the agent's end of a Unix-socket link. The constructor binds and listens on a
 * socket file inside the object's own temporary directory. `accept` waits for one peer, `write`
 * pushes bytes to it, and `readLine` cuts what it sends into lines. Bytes read past a line feed
 * stay in `pending_` for the next `readLine`. `closePeer` resets `peer_` to -1, after which
 * `readLine` still hands out buffered lines but no longer waits. The destructor closes both
 * descriptors.
 */
#include "support/AgentSocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kestrov::test {

AgentSocket::AgentSocket() : path_((dir_.path() / "agent.sock").string()) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy takes size() + 1 bytes so the terminating NUL lands in `sun_path` as well.
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A failure of either bind or listen (backlog 4) throws, naming the socket path.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
}

AgentSocket::~AgentSocket() {
  closePeer();
  ::close(listener_);
}

bool AgentSocket::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  // Only a return of 1 means the listener is readable; 0 on timeout and -1 on error both give
  // false without calling accept.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  peer_ = ::accept(listener_, nullptr, nullptr);
  return peer_ >= 0;
}

void AgentSocket::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process; the loop covers partial sends.
    ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("agent socket write failed");
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> AgentSocket::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned before any wait, even when the time is up or the peer is
    // gone.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    // The remaining time is recomputed on each pass, so several partial reads together never wait
    // past the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || peer_ < 0) return std::nullopt;
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(peer_, chunk, sizeof chunk);
    // On end of file or error, any unfinished line stays in `pending_` and nullopt is returned.
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

void AgentSocket::closePeer() {
  // Setting -1 afterwards makes a second call, such as the destructor's, close nothing.
  if (peer_ >= 0) ::close(peer_);
  peer_ = -1;
}

}  // namespace kestrov::test
