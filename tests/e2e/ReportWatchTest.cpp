// The report program's --watch, run as a user runs it: bad intervals are
// refused with one line, and an interrupt ends it between two lines.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "devagent/ChildProcess.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using devagent::ChildProcess;
using devagent::ProcessStatus;

class ReportWatchTest : public testing::Test {
 protected:
  test::TempDir home;

  // The report with a private home and no data sources.
  ChildProcess::Options report() const {
    ChildProcess::Options o;
    o.executable = fs::path(KESTROV_PLUGIN_PATH).parent_path() / "kestrov-ai-usage-report";
    o.workingDirectory = home.path();
    o.environment = {
        {"HOME", home.path().string()},      {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},   {"XDG_DATA_HOME", std::nullopt},
        {"OPENCODE_DATA_DIR", std::nullopt}, {"KESTROV_AI_USAGE_PRICES", std::nullopt}};
    return o;
  }

  // Starts the report with `arguments`. ChildProcess starts an executable
  // without arguments: a wrapper script passes them on, and execs so that
  // the process is the report itself.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments) {
    std::string script = "#!/bin/sh\nexec '" + report().executable.string() + "'";
    for (const std::string& argument : arguments) script += " '" + argument + "'";
    fs::path wrapper = home.write("report.sh", script + "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ChildProcess::Options options = report();
    options.executable = wrapper;
    return std::make_unique<ChildProcess>(options);
  }

  // Runs the report with `arguments` to its end, bounded.
  ProcessStatus run(const std::vector<std::string>& arguments, std::string* out, std::string* err) {
    std::unique_ptr<ChildProcess> process = start(arguments);
    std::optional<ProcessStatus> status = process->waitFor(std::chrono::seconds(10));
    EXPECT_TRUE(status) << "the report did not end within 10 s";
    if (!status) return process->stop(std::chrono::milliseconds(100));
    process->finishOutput(std::chrono::seconds(5));
    *out = process->standardOutput();
    *err = process->standardError();
    return *status;
  }
};

TEST_F(ReportWatchTest, BadIntervalsAndRoundsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {{"--watch", "0"},
                                                       {"--watch", "-3"},
                                                       {"--watch", "soon"},
                                                       {"--watch"},
                                                       {"--watch", "1", "--rounds", "0"},
                                                       {"--rounds", "2"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    std::string out, err;
    ProcessStatus status = run(arguments, &out, &err);
    EXPECT_EQ(status.exitStatus, 2) << status.describe();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("kestrov-ai-usage-report: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(ReportWatchTest, OneRoundPrintsOneLineAndExits) {
  std::string out, err;
  ProcessStatus status = run({"--watch", "3600", "--rounds", "1"}, &out, &err);
  EXPECT_EQ(status.exitStatus, 0) << status.describe() << err;
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(nlohmann::json::parse(out).contains("opencode"));
}

// The first line comes at once; the interrupt comes during the hour's wait
// and ends the process by that signal, with the line complete.
TEST_F(ReportWatchTest, AnInterruptEndsAWatchBetweenLines) {
  std::unique_ptr<ChildProcess> started = start({"--watch", "3600"});
  ChildProcess& process = *started;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process.standardOutput().find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(process.standardOutput().find('\n'), std::string::npos) << "no first line";
  ASSERT_EQ(::kill(process.pid(), SIGINT), 0);
  std::optional<ProcessStatus> status = process.waitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "still running after the interrupt";
  EXPECT_EQ(status->signal, SIGINT) << status->describe();
  process.finishOutput(std::chrono::seconds(5));
  std::string out = process.standardOutput();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(nlohmann::json::parse(out).is_object());
}

}  // namespace
}  // namespace kestrov
