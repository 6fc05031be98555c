// The echo peer of the round-trip benchmark: connects to the socket named by
// KESTROV_SOCKET, as a plug-in would, and writes back every line it reads,
// with blocking reads and writes. Ends when the other side closes.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

int main() {
  const char* path = std::getenv("KESTROV_SOCKET");
  if (path == nullptr) return 1;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string_view line(buffer.data(), end + 1);
      while (!line.empty()) {
        ssize_t w = write(fd, line.data(), line.size());
        if (w <= 0) return 0;
        line.remove_prefix(static_cast<size_t>(w));
      }
      buffer.erase(0, end + 1);
    }
  }
}
