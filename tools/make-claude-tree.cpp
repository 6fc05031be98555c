// kestrov-make-claude-tree: writes a deterministic Claude Code projects tree
// for tests and benchmarks, with the figures a correct scan must report in
// DIR/expected.json.
//
//   kestrov-make-claude-tree --out DIR [--bytes N] [--now UNIXSECONDS] [--variant K]
//
// Point CLAUDE_CONFIG_DIR at DIR to scan it. The expected figures are for the
// local time zone in force (TZ) when the tree is made.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "ClaudeTreeGenerator.hpp"

int main(int argc, char** argv) {
  kestrov::tools::ClaudeTreeOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kestrov-make-claude-tree: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--out") {
      options.out = value();
    } else if (arg == "--bytes") {
      options.bytes = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--now") {
      options.now = std::strtoll(value().c_str(), nullptr, 10);
    } else if (arg == "--variant") {
      options.variant = std::strtoull(value().c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: kestrov-make-claude-tree --out DIR [--bytes N] [--now UNIXSECONDS] "
                   "[--variant K]\n");
      return 2;
    }
  }
  if (options.out.empty()) {
    std::fprintf(stderr, "kestrov-make-claude-tree: --out is required\n");
    return 2;
  }
  try {
    auto e = kestrov::tools::makeClaudeTree(options);
    std::printf(
        "%llu files, %llu bytes; expected today $%.6f / %lld tokens, week $%.6f / %lld tokens\n",
        static_cast<unsigned long long>(e.files), static_cast<unsigned long long>(e.bytesWritten),
        e.costToday, static_cast<long long>(e.tokensToday), e.costThisWeek,
        static_cast<long long>(e.tokensThisWeek));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrov-make-claude-tree: %s\n", error.what());
    return 1;
  }
  return 0;
}
