// kestrov-dev-agent: stands in for the Kestrov agent. Starts a plug-in,
// completes the handshake, reads every widget in the catalog and shows the
// values as cards (or raw reply lines), once or every few seconds.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "devagent/Card.hpp"
#include "devagent/Checks.hpp"
#include "devagent/DevAgent.hpp"

namespace {

using kestrov::devagent::AgentError;
using kestrov::devagent::AgentOptions;
using kestrov::devagent::DevAgent;

constexpr const char* kUsage =
    "usage: kestrov-dev-agent --plugin PATH [--locales DIR] [--json] [--watch SECONDS]\n"
    "                         [--rounds N] [--env NAME=VALUE ...]\n"
    "  --plugin PATH     the plug-in executable to start\n"
    "  --locales DIR     the directory holding `locales`, used as the plug-in's working\n"
    "                    directory (default: the current directory)\n"
    "  --json            print the raw reply lines instead of cards\n"
    "  --watch SECONDS   read again every SECONDS until interrupted (Ctrl-C)\n"
    "  --rounds N        with --watch: stop after N rounds of reads\n"
    "  --env NAME=VALUE  set a variable in the plug-in's environment (repeatable)\n";

// A self-pipe: onInterrupt writes one byte to the write end, and waitOrInterrupt polls the read
// end. Both ends stay -1 until main calls pipe().
int interruptPipe[2] = {-1, -1};

// Only write() is called here, since a signal handler may use only async-signal-safe functions.
// The byte is never read, so once it is written every later poll sees it at once.
void onInterrupt(int) {
  char byte = 1;
  ssize_t ignored = write(interruptPipe[1], &byte, 1);
  (void)ignored;
}

// Waits `seconds` or until SIGINT/SIGTERM; true when interrupted.
bool waitOrInterrupt(double seconds) {
  pollfd pfd{interruptPipe[0], POLLIN, 0};
  // Returns true only when the byte is readable. A timeout (0) or a poll error (-1) counts as not
  // interrupted. For example, 2.5 seconds waits 2500 ms.
  return ::poll(&pfd, 1, static_cast<int>(seconds * 1000)) > 0;
}

void fail(const std::string& message) { std::cerr << "kestrov-dev-agent: " << message << "\n"; }

struct Arguments {
  AgentOptions options;
  bool json = false;
  double watch = 0;
  long rounds = 0;  // 0: until interrupted
};

bool parseArguments(int argc, char** argv, Arguments& args) {
  // The plug-in runs in the current directory unless --locales is given. Its standard error is
  // passed straight through, so its messages appear as they are written.
  args.options.workingDirectory = ".";
  args.options.captureStandardError = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the following argument as this option's value, or yields nullptr when the option is
    // the last one.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--plugin") {
      const char* v = next();
      if (!v) return false;
      args.options.plugin = v;
    } else if (arg == "--locales") {
      const char* v = next();
      if (!v) return false;
      std::filesystem::path dir = v;
      // Accept the locales directory itself as well as the one holding it.
      if (dir.filename() == "locales" && !std::filesystem::is_directory(dir / "locales")) {
        dir = dir.parent_path().empty() ? "." : dir.parent_path();
      }
      args.options.workingDirectory = dir;
    } else if (arg == "--json") {
      args.json = true;
    } else if (arg == "--watch") {
      const char* v = next();
      if (!v) return false;
      char* end = nullptr;
      args.watch = std::strtod(v, &end);
      // The whole string must parse as a number. The check !(watch > 0) also rejects NaN. The
      // one-day cap keeps watch * 1000 inside poll's int milliseconds.
      if (*end != '\0' || !(args.watch > 0) || args.watch > 86400) return false;
    } else if (arg == "--rounds") {
      const char* v = next();
      if (!v) return false;
      char* end = nullptr;
      args.rounds = std::strtol(v, &end, 10);
      if (*end != '\0' || args.rounds < 1) return false;
    } else if (arg == "--env") {
      const char* v = next();
      if (!v) return false;
      std::string entry = v;
      auto eq = entry.find('=');
      // The text is split at the first '=', so a value may itself hold '='. The name must not be
      // empty, but the value may be, as in "FOO=".
      if (eq == std::string::npos || eq == 0) return false;
      args.options.environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    } else {
      return false;
    }
  }
  return !args.options.plugin.empty();
}

// Shows one round of replies; false when a value is malformed.
bool show(DevAgent& agent, const std::vector<nlohmann::json>& replies, bool json) {
  bool sound = true;
  auto now = std::chrono::system_clock::now();
  for (size_t i = 0; i < replies.size(); ++i) {
    const auto& reply = replies[i];
    if (json) {
      std::cout << reply.dump() << "\n";
    } else {
      // Replies arrive in catalog order, so reply i belongs to catalog entry i. One `now` serves
      // the whole round.
      std::cout << kestrov::devagent::renderCard(reply, agent.catalog()[i], now) << "\n";
    }
    // Only "value" replies are checked. Other reply types are shown but do not count as malformed.
    if (reply["type"] == "value") {
      if (auto problem = kestrov::devagent::widgetValueProblem(reply["payload"]["value"])) {
        fail("malformed widget value: " + *problem);
        sound = false;
      }
    }
  }
  std::cout.flush();
  return sound;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parseArguments(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }
  if (pipe(interruptPipe) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of killing the
  // agent.
  signal(SIGPIPE, SIG_IGN);

  bool sound = true;
  try {
    // A read may wait on the network; give the plug-in its time.
    args.options.timeout = std::chrono::seconds(30);
    DevAgent agent(args.options);
    agent.acceptHello();
    agent.sendReady();
    // A read failure is caught here, so finish() still runs and the plug-in's exit is checked.
    // Failures at start-up or in the handshake reach the outer handlers instead.
    try {
      for (long round = 1;; ++round) {
        // show is called first, so every round is printed even after an earlier failure.
        sound = show(agent, agent.readAllWidgets(), args.json) && sound;
        // Without --watch there is one round. With rounds 0 the round count never matches, so only
        // an interrupt ends the loop. With --watch 2 --rounds 3 there are three reads, and no wait
        // after the third.
        if (args.watch <= 0 || round == args.rounds || waitOrInterrupt(args.watch)) break;
        if (!args.json) std::cout << "\n";
      }
    } catch (const AgentError& e) {
      fail(e.what());
      sound = false;
    }
    auto exit = agent.finish();
    if (!exit.clean()) {
      fail("the plug-in " + exit.describe());
      return 1;
    }
  } catch (const AgentError& e) {
    fail(e.what());
    return 1;
  } catch (const std::exception& e) {
    fail(e.what());
    return 1;
  }
  // Exit codes: 0 when every value is well formed, 1 on any failure, 2 for bad arguments.
  return sound ? 0 : 1;
}
