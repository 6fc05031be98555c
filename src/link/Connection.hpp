#pragma once

#include <memory>
#include <string>

#include "link/Envelope.hpp"
#include "platform/FileDescriptor.hpp"

namespace kestrov {

// The plug-in's end of the agent's Unix-domain stream socket: whole messages
// out, the byte stream cut into lines at line feeds and parsed on the way in.
// Blocking, single-threaded. The connection owns the socket and closes it
// when it goes.
class Connection {
 public:
  // Connects to the socket at `socketPath`. Throws ProtocolError.
  explicit Connection(const std::string& socketPath);

  // Writes the envelope as one line. Throws ProtocolError, or the error of
  // Envelope::serialized(), in which case nothing is written.
  void send(const Envelope& envelope);

  // The next message. Throws ProtocolError "agent closed the connection" when
  // the stream ends (or a read fails) before a line feed, or the error of
  // Envelope::parse() for a bad line, which is consumed either way.
  Envelope receive();

 private:
  // Reads are made in chunks of this size.
  static constexpr std::size_t kChunkSize = 65536;

  FileDescriptor socket_;
  // The read chunk, allocated once: zero-filling 64 KiB per read would cost
  // more than the rest of a small request's handling.
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(kChunkSize);
  // Bytes after the last line handed out; the start of the next line(s).
  std::string buffer_;
  // Where the next line starts within buffer_; consumed bytes are dropped
  // lazily so that many lines from one read cost no repeated shifting.
  std::size_t consumed_ = 0;
};

}  // namespace kestrov
