// Round trip of one read request over the real socket against the real
// plug-in, beside a trivial echo process reached the same way, so the
// plug-in's own cost per request shows against the cost of the socket and
// the process switches alone.
//
// The echo is this executable started again with KESTROV_BENCH_ECHO set: it
// connects to the agent's socket and writes back every line it reads. Both
// sides are driven by the same DevAgent code.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "devagent/DevAgent.hpp"

namespace {

using kestrov::devagent::AgentOptions;
using kestrov::devagent::DevAgent;

std::filesystem::path selfPath;

// A read for a widget the plug-in does not know: answered from the request
// alone, with no data source behind it.
std::string requestLine() {
  auto request =
      kestrov::devagent::makeEnvelope("read", {{"widget", {{"id", "x"}, {"metric", "nope"}}}});
  return request.dump() + "\n";
}

void roundTrips(benchmark::State& state, DevAgent& agent) {
  const std::string line = requestLine();
  size_t replyBytes = 0;
  for (auto _ : state) {
    agent.sendRaw(line);
    auto reply = agent.readLine();
    if (!reply) {
      state.SkipWithError("the peer closed the connection");
      break;
    }
    replyBytes = reply->size() + 1;
  }
  state.counters["request_bytes"] = static_cast<double>(line.size());
  state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}

void BM_PluginReadRoundTrip(benchmark::State& state) {
  AgentOptions options;
  options.plugin = KESTROV_PLUGIN_PATH;
  options.workingDirectory = KESTROV_SOURCE_DIR;
  options.environment = {{"KESTROV_LOCALE", "en"}};
  DevAgent agent(options);
  agent.acceptHello();
  agent.sendReady();
  auto reply = agent.request(nlohmann::json::parse(requestLine()));
  if (reply["payload"].value("code", "") != "unknown_widget") {
    state.SkipWithError("the plug-in did not answer with unknown_widget");
    return;
  }
  roundTrips(state, agent);
  agent.finish();
}
BENCHMARK(BM_PluginReadRoundTrip);

void BM_EchoRoundTrip(benchmark::State& state) {
  AgentOptions options;
  options.plugin = selfPath;
  options.workingDirectory = std::filesystem::temp_directory_path();
  options.environment = {{"KESTROV_BENCH_ECHO", "1"}};
  DevAgent agent(options);
  agent.acceptConnection();
  roundTrips(state, agent);
  agent.finish();
}
BENCHMARK(BM_EchoRoundTrip);

// The echo peer: blocking reads and writes, a line back for every line.
int runEcho() {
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

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("KESTROV_BENCH_ECHO") != nullptr) return runEcho();
  selfPath = std::filesystem::absolute(argv[0]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
