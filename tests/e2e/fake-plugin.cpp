// A scripted stand-in for a plug-in, used to test the development agent
// itself. Its behaviour comes from the environment:
//   FAKE_PLUGIN_MODE   serve (default), exit, never-connect, silent, linger,
//                      stdout, wrong-reply-to
//   FAKE_HELLO         the first line to send instead of the sound hello
// In serve mode it answers each "read" with {"state":"unknown"} and ends with
// status 0 when the agent closes the connection.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// The connected socket, shared by writeAll and readLine; it stays -1 until main connects.
int fd = -1;
// Bytes read past the last line handed out, kept for the next readLine call, so that lines
// arriving together or split across reads both come out whole.
std::string buffer;

// Loops because write may take only part of the bytes. Any failed or zero-byte write ends the
// process with status 4, so callers never go on after a short write.
void writeAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(4);
    done += static_cast<size_t>(n);
  }
}

// Returns the next line without its newline, reading 4096-byte chunks until a newline is buffered.
// At end of stream or on a read error it returns false, and a trailing piece without a newline
// stays in the buffer unreturned.
bool readLine(std::string& line) {
  for (;;) {
    auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Each call gives a new 32-digit hexadecimal id from a counter: the first call gives 31 zeros and
// a 1, the second call ends in 2.
std::string id() {
  static unsigned counter = 0;
  char text[33];
  std::snprintf(text, sizeof text, "%032x", ++counter);
  return text;
}

// One catalog entry for the hello; the metric text serves both as the entry's name and as its
// metric.
nlohmann::json descriptor(const char* widget, const char* metric) {
  return {{"id", widget},          {"category", "AI"},     {"name", metric},
          {"type", "stats"},       {"defaultSize", "2x1"}, {"allowedSizes", {"1x1", "2x1"}},
          {"metric", metric},      {"tier", "plus"},       {"icon", "terminal"},
          {"sample", "23 %"},      {"hint", "hint"},       {"format", nullptr},
          {"thresholds", nullptr}, {"history", nullptr}};
}

}  // namespace

int main() {
  // With SIGPIPE ignored, writing to a socket the agent has closed makes write fail, so writeAll
  // exits with status 4 instead of the process being killed by the signal.
  signal(SIGPIPE, SIG_IGN);
  std::string mode = std::getenv("FAKE_PLUGIN_MODE") ? std::getenv("FAKE_PLUGIN_MODE") : "serve";
  if (mode == "exit") {
    std::fputs("fake plug-in: giving up\n", stderr);
    return 3;
  }
  if (mode == "never-connect") {
    for (;;) pause();
  }
  // Writes a stray line to standard output, then carries on exactly as in serve mode.
  if (mode == "stdout") std::fputs("oops\n", stdout);

  // Without KESTROV_SOCKET the process ends with status 5, and a failed connect gives 6. Because
  // the address was zero-initialised, strncpy leaves the last byte of sun_path zero.
  const char* path = std::getenv("KESTROV_SOCKET");
  if (path == nullptr) return 5;
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 6;

  std::string line;
  // Silent mode sends no hello and answers nothing; it drains lines until the agent closes, then
  // ends with 0.
  if (mode == "silent") {
    while (readLine(line)) {
    }
    return 0;
  }
  // FAKE_HELLO is sent verbatim as the first line, so a test can send any text, valid or not,
  // instead of the built hello.
  if (const char* hello = std::getenv("FAKE_HELLO")) {
    writeAll(std::string(hello) + "\n");
  } else {
    nlohmann::json envelope = {
        {"id", id()},
        {"type", "provider_hello"},
        {"ts", 1},
        {"replyTo", nullptr},
        {"payload",
         {{"protocolVersion", 1},
          {"providerId", "fake"},
          {"catalog", {descriptor("fake.one", "one"), descriptor("fake.two", "two")}}}}};
    writeAll(envelope.dump() + "\n");
  }
  // The agent's first line must be a JSON object whose type is provider_ready. End of stream gives
  // status 7; anything else is logged to standard error and gives 1.
  if (!readLine(line)) return 7;
  // With allow_exceptions false, bad text yields a discarded value instead of throwing.
  auto ready = nlohmann::json::parse(line, nullptr, false);
  if (ready.is_discarded() || ready.value("type", "") != "provider_ready") {
    std::fprintf(stderr, "fake plug-in: rejected: %s\n", line.c_str());
    return 1;
  }
  // Each request gets exactly one reply. The loop ends at end of stream or at the first line that
  // is not a JSON object, and the process then returns 0 unless lingering.
  while (readLine(line)) {
    auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) break;
    // In wrong-reply-to mode the reply names a fresh id that no request carried; otherwise it
    // echoes the request's id, or an empty string if it has none.
    std::string replyTo = mode == "wrong-reply-to" ? id() : request.value("id", "");
    nlohmann::json reply = {{"id", id()},
                            {"type", "value"},
                            {"ts", 1},
                            {"replyTo", replyTo},
                            {"payload", {{"value", {{"state", "unknown"}}}}}};
    // Any type other than read gets an error reply that keeps the same id and replyTo.
    if (request.value("type", "") != "read") {
      reply["type"] = "error";
      reply["payload"] = {{"code", "internal"}, {"message", "not a read"}};
    }
    writeAll(reply.dump() + "\n");
  }
  // Linger mode stays alive after the agent closes the connection, waiting for a signal.
  if (mode == "linger") {
    for (;;) pause();
  }
  return 0;
}
