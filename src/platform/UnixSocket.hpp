#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrov {

// The longest socket path the platform's Unix-domain address can hold: its
// path field less the terminating zero byte (107 on Linux, 103 on macOS).
std::size_t maxUnixSocketPathBytes();

// A blocking stream socket connected to the Unix-domain socket at `path`.
// Throws ProtocolError "socket() failed: ...", "socket path longer than N
// bytes: <path>" or "connect() failed: ..."; on failure no descriptor is left
// open.
int connectUnixSocket(const std::string& path);

// Writes all of `bytes`, continuing after partial writes. A write to a peer
// that has gone away fails instead of raising SIGPIPE. Throws ProtocolError
// "write() failed: ..." when a write returns 0 or fails.
void writeAll(int fd, std::string_view bytes);

// One read(2) of at most `capacity` bytes: the count read, 0 at end of
// stream, negative on any error.
long readSome(int fd, char* into, std::size_t capacity);

// Closes the descriptor; errors are ignored.
void closeDescriptor(int fd);

}  // namespace kestrov
