/*
 * Checks that LogListing, which lists the log files under the projects roots and takes changes
 * from a DirectoryWatcher, gives the same listing as a LogListing built from the environment
 * alone. TreeChanger applies seeded random changes to a temporary tree and reports each one to a
 * FakeDirectoryWatcher the way a watcher would. checkAgainstWalks compares the two listings after
 * every step. The remaining tests drive the fake by hand to pin down when a full walk happens:
 * every ten minutes, when the clock goes back, on overflow, on a new root, and while a watch
 * cannot be added.
 */
#include "usage/ClaudeLogListing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fakes/FakeDirectoryWatcher.hpp"
#include "fakes/FakeEnvironment.hpp"
#include "support/TempDir.hpp"
#include "usage/ClaudeLogScanner.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using ClaudeLogScanner::LogFile;
using ClaudeLogScanner::LogListing;
using test::FakeDirectoryWatcher;

// The fixed time passed to list as "now", apart from the wall clock that file times follow.
const TimePoint kNow = fromUnixSeconds(1'773'489'600);
// Files written by the tests carry the real time; the window starts an hour
// before it, and "old" files are set two hours back.
const TimePoint kWallNow = std::chrono::system_clock::now();
const TimePoint kAfter = kWallNow - std::chrono::hours(1);

// Path, size, inode and modification time all go into the text, so a comparison catches a
// difference in any of them.
std::string text(const std::vector<LogFile>& files) {
  std::string out;
  for (const LogFile& f : files) {
    out += f.path + " size " + std::to_string(f.size) + " inode " + std::to_string(f.inode) +
           " at " + std::to_string(f.modified.time_since_epoch().count()) + "\n";
  }
  return out;
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void setModified(const fs::path& path, TimePoint when) {
  struct timespec times[2];
  // Access and modification times are both set, to whole seconds.
  times[0] = times[1] = {static_cast<time_t>(toUnixWholeSeconds(when)), 0};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Random changes to a projects tree, the kind Claude Code and its user make,
// each told to `fake` (when given) as a watcher would report it: entries
// coming and going by directory, writes by file.
class TreeChanger {
 public:
  TreeChanger(fs::path projects, fs::path outside, std::uint32_t randomStart,
              FakeDirectoryWatcher* fake)
      : projects_(std::move(projects)),
        outside_(std::move(outside)),
        random_(randomStart),
        fake_(fake) {}

  // Description of the last change, shown when a comparison fails.
  std::string action;
  // Changes after which a watch describes a directory that left the tree.
  int lostWatches = 0;

  // Symlinks, including those to directories, go into the file list, and the file outside the tree
  // is added as well. Both lists are sorted, so the picks depend only on the seed, not on
  // iteration order.
  void step() {
    std::vector<fs::path> directories{projects_};
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(projects_)) {
      if (entry.is_directory(ignored_) && !entry.is_symlink(ignored_)) {
        directories.push_back(entry.path());
      } else {
        files.push_back(entry.path());
      }
    }
    files.push_back(outsideFile());
    std::sort(directories.begin(), directories.end());
    std::sort(files.begin(), files.end());
    const fs::path& directory = pick(directories);
    const fs::path& file = pick(files);
    if (fs::is_symlink(file) && !fs::exists(file)) return;  // a write would make its target
    // The shares out of 100: create 20, append 25, truncate 5, remove 8, rename 8, mkdir 8, remove
    // tree 4, move tree 4, make again 4, age or freshen 8, link 3, replace 3.
    int roll = static_cast<int>(random_() % 100);
    if (roll < 20) {
      fs::path made = directory / newName();
      action = "create " + made.string();
      append(made, "{\"a\":1}\n");
      entriesChanged(directory);
      written(made);
    } else if (roll < 45) {
      action = "append to " + file.string();
      append(file, "{\"line\":" + std::to_string(random_() % 1000) + "}\n");
      written(file);
    } else if (roll < 50) {
      action = "truncate " + file.string();
      ::truncate(file.c_str(), 0);
      written(file);
    } else if (roll < 58) {
      // The outside file is never removed or renamed, so it always stays available as a pick.
      if (file == outsideFile()) return;
      action = "remove " + file.string();
      fs::remove(file);
      entriesChanged(file.parent_path());
    } else if (roll < 66) {
      if (file == outsideFile()) return;
      // Half the time the file keeps its name in the chosen directory, which may replace a file of
      // that name there.
      fs::path target = directory / (random_() % 2 ? newName() : file.filename().string());
      // Renaming a file onto a directory would fail, so the step is skipped.
      if (fs::is_directory(target)) return;
      action = "rename " + file.string() + " to " + target.string();
      fs::rename(file, target);
      entriesChanged(file.parent_path());
      entriesChanged(directory);
    } else if (roll < 74) {
      // One new directory in five gets a hidden name.
      fs::path made = directory / (random_() % 5 == 0 ? ".hidden" + newName() : "d" + newName());
      action = "mkdir " + made.string();
      fs::create_directory(made);
      entriesChanged(directory);
    } else if (roll < 78) {
      if (directory == projects_) return;
      action = "remove tree " + directory.string();
      fs::remove_all(directory);
      lost(directory);
    } else if (roll < 82) {
      if (directory == projects_) return;
      const fs::path& into = pick(directories);
      // The trailing "/" on both sides keeps "/a/b" from counting as a prefix of "/a/bc". A tree
      // cannot be moved into itself or below itself.
      if ((into.string() + "/").rfind(directory.string() + "/", 0) == 0) return;  // into itself
      fs::path target = into / ("m" + newName());
      action = "move tree " + directory.string() + " to " + target.string();
      fs::rename(directory, target);
      lost(directory);
      entriesChanged(into);
    } else if (roll < 86) {
      if (directory == projects_) return;
      action = "make again " + directory.string();
      fs::remove_all(directory);
      // The path comes back as a new directory, and is counted as lost because the old watch
      // described the removed one.
      fs::create_directory(directory);
      append(directory / "again.jsonl", "{}\n");
      lost(directory);
    } else if (roll < 94) {
      bool old = random_() % 2 == 0;
      action = std::string(old ? "age " : "freshen ") + file.string();
      // Two hours back puts the file before kAfter; freshening brings it back inside the window.
      setModified(file, old ? kWallNow - std::chrono::hours(2) : kWallNow);
      written(file);
    } else if (roll < 97) {
      fs::path link = directory / ("l" + newName());
      action = "link " + link.string() + " to " + file.string();
      fs::create_symlink(file, link);
      entriesChanged(directory);
    } else {
      // Links and the outside file are not replaced.
      if (file == outsideFile() || fs::is_symlink(file)) return;
      action = "replace " + file.string() + " by a directory";
      fs::remove(file);
      fs::create_directory(file);
      append(file / "inner.jsonl", "{}\n");
      entriesChanged(file.parent_path());
    }
  }

 private:
  fs::path outsideFile() const { return outside_ / "target.jsonl"; }
  const fs::path& pick(const std::vector<fs::path>& paths) {
    return paths[random_() % paths.size()];
  }
  std::string newName() {
    static const char* const kEndings[] = {".jsonl", ".jsonl", ".jsonl", ".txt", ".JSONL"};
    // The counter keeps names unique. The endings weight .jsonl three in five against .txt and
    // uppercase .JSONL, and one name in ten starts with a dot.
    std::string name = std::to_string(counter_++) + kEndings[random_() % 5];
    return random_() % 10 == 0 ? "." + name : name;
  }
  void entriesChanged(const fs::path& directory) {
    if (fake_) fake_->entriesChanged(directory.string());
  }
  // A write through a link lands on its target, and is reported there.
  void written(const fs::path& file) {
    // canonical resolves the link to its target's path.
    if (fake_)
      fake_->fileWritten(fs::is_symlink(file) ? fs::canonical(file).string() : file.string());
  }
  // A directory that was deleted or moved: its parent lists other entries,
  // and its own watch notices.
  void lost(const fs::path& directory) {
    ++lostWatches;
    entriesChanged(directory.parent_path());
    entriesChanged(directory);
  }

  fs::path projects_;
  fs::path outside_;
  std::mt19937 random_;
  FakeDirectoryWatcher* fake_;
  int counter_ = 0;
  std::error_code ignored_;
};

class ClaudeLogListingTest : public ::testing::Test {
 protected:
  // `dir` is declared first because `projects` and `outside` are built from its path.
  test::TempDir dir;
  test::FakeEnvironment env;
  fs::path projects = dir.path() / "config/projects";
  fs::path outside = dir.path() / "outside";

  // Sets up two project directories, one nested subagents directory, and one file outside the tree
  // for links to point at.
  void SetUp() override {
    env.home = (dir.path() / "home").string();
    env.variables["CLAUDE_CONFIG_DIR"] = (dir.path() / "config").string();
    dir.write("config/projects/-home-user-app/a.jsonl", "{}\n");
    dir.write("config/projects/-home-user-app/sess/subagents/agent-1.jsonl", "{}\n");
    dir.write("config/projects/-home-user-web/b.jsonl", "{}\n");
    dir.write("outside/target.jsonl", "{}\n");
  }
  // The listing a plain walk gives now.
  std::string walked() { return text(LogListing(env).list(kNow, kAfter)); }

  // Applies random changes, listing after each, and checks the listing
  // against a plain walk every time.
  void checkAgainstWalks(LogListing& listing, TreeChanger& changer, int steps) {
    // Time advances one second per step, so 250 steps reach 250 s, below the ten-minute rewalk;
    // only a missed change could then cause a walk.
    TimePoint now = kNow;
    ASSERT_EQ(text(listing.list(now, kAfter)), walked());
    for (int i = 0; i < steps; ++i) {
      changer.action = "nothing";
      changer.step();
      now += std::chrono::seconds(1);
      ASSERT_EQ(text(listing.list(now, kAfter)), walked())
          << "step " << i << ": " << changer.action;
    }
  }
};

TEST_F(ClaudeLogListingTest, ListsWhatAWalkListsWhenTheWatcherReportsChanges) {
  // Runs each seed once with the fake reporting writes and once without.
  for (bool fileWrites : {true, false}) {
    for (std::uint32_t run : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(fileWrites ? "writes reported" : "writes unreported") + ", run " +
                   std::to_string(run));
      // Clears the tree and lets SetUp write the initial files again before each run.
      fs::remove_all(projects);
      SetUp();
      // The reference stays valid after ownership moves, since the listing keeps the fake alive
      // for the rest of the run.
      auto owned = std::make_unique<FakeDirectoryWatcher>();
      FakeDirectoryWatcher& fake = *owned;
      fake.fileWrites = fileWrites;
      LogListing listing(env, std::move(owned));
      TreeChanger changer(projects, outside, run, &fake);
      checkAgainstWalks(listing, changer, 250);
      EXPECT_EQ(listing.fullWalks(), 1u) << "the reported changes were enough";
    }
  }
}

TEST_F(ClaudeLogListingTest, ListsWhatAWalkListsWithTheSystemWatcher) {
  for (std::uint32_t run : {11u, 12u}) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(projects);
    SetUp();
    std::unique_ptr<DirectoryWatcher> watcher = makeDirectoryWatcher();
    if (!watcher) GTEST_SKIP() << "no directory watcher on this system";
    // Asked before the watcher moves into the listing; the bound on full walks is checked only
    // when writes are reported.
    bool reliable = watcher->reportsFileWrites();
    LogListing listing(env, std::move(watcher));
    TreeChanger changer(projects, outside, run, nullptr);
    checkAgainstWalks(listing, changer, 250);
    // Full walks only at the start and after a watched directory left.
    if (reliable) {
      EXPECT_LE(listing.fullWalks(), 1u + changer.lostWatches);
    }
  }
}

TEST_F(ClaudeLogListingTest, WalksAgainEveryTenMinutesAndWhenTheClockGoesBack) {
  auto owned = std::make_unique<FakeDirectoryWatcher>();
  FakeDirectoryWatcher& fake = *owned;
  LogListing listing(env, std::move(owned));
  listing.list(kNow, kAfter);
  // Five watches: projects, -home-user-app, sess, subagents and -home-user-web.
  EXPECT_EQ(fake.clears, 1);
  EXPECT_EQ(fake.watched.size(), 5u) << "the root and every directory below it";
  // A change no watcher reported is seen at the next walk, and only then.
  auto unseen = dir.write("config/projects/-home-user-web/unseen.jsonl", "{}\n");
  auto listed = [&](TimePoint now) {
    return text(listing.list(now, kAfter)).find(unseen.string()) != std::string::npos;
  };
  // 599 s is one second short of the ten-minute walk, and 600 s reaches it.
  EXPECT_FALSE(listed(kNow + std::chrono::seconds(599)));
  EXPECT_TRUE(listed(kNow + std::chrono::seconds(600)));
  EXPECT_EQ(fake.clears, 2) << "the watches were armed again";
  fs::remove(unseen);
  // The removal is not reported, so at 601 s the file is still listed. Going back to 300 s forces
  // the third walk, which drops it.
  EXPECT_TRUE(listed(kNow + std::chrono::seconds(601)));
  EXPECT_FALSE(listed(kNow + std::chrono::seconds(300))) << "a clock that went back";
  EXPECT_EQ(listing.fullWalks(), 3u);
}

TEST_F(ClaudeLogListingTest, WalksWhenTheWatcherLostChangesOrTheRootsChanged) {
  auto owned = std::make_unique<FakeDirectoryWatcher>();
  FakeDirectoryWatcher& fake = *owned;
  // The second root is added as a comma-separated entry and does not exist yet.
  env.variables["CLAUDE_CONFIG_DIR"] += "," + (dir.path() / "second").string();
  LogListing listing(env, std::move(owned));
  listing.list(kNow, kAfter);
  dir.write("config/projects/-home-user-web/unseen.jsonl", "{}\n");
  fake.pending.walkEverything = true;  // an overflow of the kernel's queue
  EXPECT_EQ(text(listing.list(kNow, kAfter)), walked());
  // A root that starts to qualify.
  dir.write("second/projects/p/c.jsonl", "{}\n");
  EXPECT_EQ(text(listing.list(kNow, kAfter)), walked());
  // Three walks: the first list, the overflow, and the root that appeared.
  EXPECT_EQ(listing.fullWalks(), 3u);
  EXPECT_TRUE(fake.isWatched((dir.path() / "second/projects/p").string()));
}

TEST_F(ClaudeLogListingTest, WalksEveryTimeWhileAWatchCannotBeAdded) {
  const std::string app = (projects / "-home-user-app").string();
  struct Case {
    const char* name;
    std::string directory;
    WatchOutcome outcome;
  };
  const Case cases[] = {
      {"the user's limit of watches", app, WatchOutcome::Failed},
      {"a root that cannot be watched", projects.string(), WatchOutcome::NotWatchable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<FakeDirectoryWatcher>();
    FakeDirectoryWatcher& fake = *owned;
    fake.outcomes[c.directory] = c.outcome;
    LogListing listing(env, std::move(owned));
    listing.list(kNow, kAfter);
    EXPECT_TRUE(fake.watched.empty()) << "the watches that were added are given back";
    dir.write("config/projects/-home-user-app/unseen.jsonl", "{}\n");
    // Without watches, the listing at +1 s walks and so finds the unreported file.
    EXPECT_EQ(text(listing.list(kNow + std::chrono::seconds(1), kAfter)), walked());
    EXPECT_EQ(fake.clears, 2) << "no new attempt before ten minutes";
    // Ten minutes on the watches are tried again; now they hold.
    fake.outcomes.clear();
    listing.list(kNow + std::chrono::seconds(600), kAfter);
    EXPECT_EQ(fake.clears, 3);
    // Three walks: at the start, at +1 s and at +600 s. At +601 s the watches hold, so the
    // unreported removal brings no fourth walk.
    EXPECT_EQ(listing.fullWalks(), 3u);
    fs::remove(projects / "-home-user-app/unseen.jsonl");
    listing.list(kNow + std::chrono::seconds(601), kAfter);
    EXPECT_EQ(listing.fullWalks(), 3u);
  }
}

TEST_F(ClaudeLogListingTest, TheScannerListsThroughItsWatcher) {
  ClaudePricing::Table pricing;
  auto owned = std::make_unique<FakeDirectoryWatcher>();
  FakeDirectoryWatcher& fake = *owned;
  ClaudeLogScanner::Scanner scanner(env, pricing, std::move(owned));
  // a.jsonl, agent-1.jsonl and b.jsonl, all written at the wall time and so inside the window.
  EXPECT_EQ(scanner.filesToScan(kNow).size(), 3u);
  EXPECT_TRUE(fake.isWatched(projects.string()));
}

}  // namespace
}  // namespace kestrov
