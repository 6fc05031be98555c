#include "link/Connection.hpp"

#include "link/ProtocolError.hpp"
#include "platform/UnixSocket.hpp"

namespace kestrov {
namespace {

FileDescriptor connectOrThrow(const std::string& socketPath) {
  std::string error;
  FileDescriptor socket = connectUnixSocket(socketPath, error);
  if (!socket.valid()) throw ProtocolError(error);
  return socket;
}

}  // namespace

Connection::Connection(const std::string& socketPath) : socket_(connectOrThrow(socketPath)) {}

void Connection::send(const Envelope& envelope) {
  std::string line = envelope.serialized();
  std::string error;
  if (!writeAll(socket_.get(), line, &error)) throw ProtocolError(error);
}

Envelope Connection::receive() {
  // Search only the bytes not yet searched for a line feed.
  std::size_t searchFrom = consumed_;
  std::size_t newline;
  while ((newline = buffer_.find('\n', searchFrom)) == std::string::npos) {
    searchFrom = buffer_.size();
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      searchFrom -= consumed_;
      consumed_ = 0;
    }
    long n = readSome(socket_.get(), chunk_.get(), kChunkSize);
    if (n <= 0) throw ProtocolError("agent closed the connection");
    buffer_.append(chunk_.get(), static_cast<std::size_t>(n));
  }
  std::string_view line(buffer_.data() + consumed_, newline - consumed_);
  consumed_ = newline + 1;
  // The line has left the buffer before it is parsed, so a bad line is
  // consumed whether or not it parses.
  std::string owned(line);
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return Envelope::parse(owned);
}

}  // namespace kestrov
