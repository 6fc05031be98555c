#pragma once

#include <cstddef>
#include <string>

#include "platform/FileDescriptor.hpp"

namespace kestrov {

// The longest socket path the platform's Unix-domain address can hold: its
// path field less the terminating zero byte (107 on Linux, 103 on macOS).
std::size_t maxUnixSocketPathBytes();

// A blocking stream socket connected to the Unix-domain socket at `path`.
// Writes to it never raise SIGPIPE. On failure returns an empty descriptor
// and sets `error` to one line: "socket() failed: ...", "socket path longer
// than N bytes: <path>" or "connect() failed: ...".
FileDescriptor connectUnixSocket(const std::string& path, std::string& error);

// One read(2) of at most `capacity` bytes: the count read, 0 at end of
// stream, negative on any error.
long readSome(int fd, char* into, std::size_t capacity);

}  // namespace kestrov
