#include "platform/UnixSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/ProtocolError.hpp"

namespace kestrov {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

#ifdef MSG_NOSIGNAL
// Linux: suppress SIGPIPE per call.
constexpr int kSendFlags = MSG_NOSIGNAL;
void suppressSigpipe(int) {}
#else
// Apple platforms have no MSG_NOSIGNAL; the socket option does the same.
constexpr int kSendFlags = 0;
void suppressSigpipe(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#endif

}  // namespace

std::size_t maxUnixSocketPathBytes() { return sizeof(sockaddr_un{}.sun_path) - 1; }

int connectUnixSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw ProtocolError("socket() failed: " + errnoText(errno));
  if (path.size() > maxUnixSocketPathBytes()) {
    ::close(fd);
    throw ProtocolError("socket path longer than " + std::to_string(maxUnixSocketPathBytes()) +
                        " bytes: " + path);
  }
  // The descriptor is not handed to anything the process starts.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  suppressSigpipe(fd);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string text = errnoText(errno);
    ::close(fd);
    throw ProtocolError("connect() failed: " + text);
  }
  return fd;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n <= 0) throw ProtocolError("write() failed: " + errnoText(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

long readSome(int fd, char* into, std::size_t capacity) {
  return static_cast<long>(::read(fd, into, capacity));
}

void closeDescriptor(int fd) { ::close(fd); }

}  // namespace kestrov
