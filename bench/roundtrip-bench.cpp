// Round trip of one read request over the real socket against the real
// plug-in, beside a trivial echo process reached the same way, so the
// plug-in's own cost per request shows against the cost of the socket and
// the process switches alone.
//
// The echo is a separate small executable (roundtrip-echo-peer) that connects
// to the agent's socket and writes back every line it reads, so both sides go
// through the same DevAgent code and the same process switches.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "devagent/DevAgent.hpp"

namespace {

using kestrov::devagent::AgentOptions;
using kestrov::devagent::DevAgent;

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
  options.plugin = KESTROV_ECHO_PEER_PATH;
  options.workingDirectory = std::filesystem::temp_directory_path();
  DevAgent agent(options);
  agent.acceptConnection();
  roundTrips(state, agent);
  agent.finish();
}
BENCHMARK(BM_EchoRoundTrip);

}  // namespace

BENCHMARK_MAIN();
