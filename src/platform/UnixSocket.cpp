#include "platform/UnixSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrov {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

#ifdef SO_NOSIGPIPE
// Apple platforms have no MSG_NOSIGNAL for send(); the socket option does
// the same for every write.
void suppressSigpipe(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#else
// Linux: writeAll passes MSG_NOSIGNAL with each send().
void suppressSigpipe(int) {}
#endif

}  // namespace

std::size_t maxUnixSocketPathBytes() { return sizeof(sockaddr_un{}.sun_path) - 1; }

FileDescriptor connectUnixSocket(const std::string& path, std::string& error) {
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!socket.valid()) {
    error = "socket() failed: " + errnoText(errno);
    return {};
  }
  if (path.size() > maxUnixSocketPathBytes()) {
    error =
        "socket path longer than " + std::to_string(maxUnixSocketPathBytes()) + " bytes: " + path;
    return {};
  }
  // The descriptor is not handed to anything the process starts.
  ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  suppressSigpipe(socket.get());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "connect() failed: " + errnoText(errno);
    return {};
  }
  return socket;
}

long readSome(int fd, char* into, std::size_t capacity) {
  return static_cast<long>(::read(fd, into, capacity));
}

}  // namespace kestrov
