#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/TempDir.hpp"

namespace kestrov::test {

// The agent's end of the link for in-process tests: a listening Unix socket
// in a private directory, one accepted peer, raw bytes out and lines in.
// Every wait is bounded so that a broken plug-in fails a test, never hangs it.
class AgentSocket {
 public:
  AgentSocket();
  ~AgentSocket();
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  const std::string& path() const { return path_; }
  // Waits for the plug-in to connect; false on timeout.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Writes raw bytes to the peer.
  void write(const std::string& bytes);
  // The next line from the peer, without its line feed; nullopt when the peer
  // closed or nothing complete arrived in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the connection to the peer (the listener stays).
  void closePeer();

 private:
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  int peer_ = -1;
  std::string pending_;
};

}  // namespace kestrov::test
