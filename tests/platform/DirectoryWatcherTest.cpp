#include "platform/DirectoryWatcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDir.hpp"

namespace kestrov {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A watcher on a temporary tree: root, root/sub, root/sub/log.jsonl.
class DirectoryWatcherTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string root = (dir.path() / "root").string();
  std::string sub = root + "/sub";
  std::string log = sub + "/log.jsonl";
  std::unique_ptr<DirectoryWatcher> watcher = makeDirectoryWatcher();

  void SetUp() override {
    dir.write("root/sub/log.jsonl", "{}\n");
    ASSERT_NE(watcher, nullptr);
    ASSERT_EQ(watcher->watch(root), WatchOutcome::Watching);
    ASSERT_EQ(watcher->watch(sub), WatchOutcome::Watching);
    EXPECT_TRUE(watcher->reportsFileWrites());
  }
  // Takes the changes and checks they are exactly these.
  void expectChanges(const Paths& directories, const Paths& files) {
    DirectoryChanges changes = watcher->takeChanges();
    EXPECT_EQ(changes.directories, directories);
    EXPECT_EQ(changes.files, files);
    EXPECT_FALSE(changes.walkEverything);
  }
};

TEST_F(DirectoryWatcherTest, ReportsTheDirectoriesWhoseEntriesCameAndWent) {
  expectChanges({}, {});  // nothing yet, and no waiting for it
  dir.write("root/new.jsonl", "");
  expectChanges({root}, {root + "/new.jsonl"});  // made, then closed after writing
  fs::create_directory(root + "/made");
  expectChanges({root}, {});
  fs::rename(root + "/new.jsonl", sub + "/moved.jsonl");
  expectChanges({root, sub}, {});
  fs::remove(sub + "/moved.jsonl");
  expectChanges({sub}, {});
  fs::create_symlink(log, root + "/link.jsonl");
  expectChanges({root}, {});
  // The new directory has no watch of its own until it is asked for.
  dir.write("root/made/inner.jsonl", "");
  expectChanges({}, {});
  expectChanges({}, {});  // taken changes are gone
}

TEST_F(DirectoryWatcherTest, ReportsWritesAndStatusChangesByFile) {
  append(log, "{\"more\":1}\n");
  expectChanges({}, {log});
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  expectChanges({}, {log});
  ::truncate(log.c_str(), 0);
  expectChanges({}, {log});
  // A subdirectory's own status: reported by its parent and by itself.
  fs::permissions(sub, fs::perms::owner_all);
  expectChanges({sub}, {});
}

TEST_F(DirectoryWatcherTest, AsksForAFullWalkWhenAWatchedDirectoryLeaves) {
  struct Case {
    const char* name;
    void (*act)(const std::string& sub);
  };
  const Case cases[] = {
      {"deleted", [](const std::string& s) { fs::remove_all(s); }},
      {"moved", [](const std::string& s) { fs::rename(s, s + "-elsewhere"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    dir.write("root/sub/log.jsonl", "");
    watcher->clear();
    ASSERT_EQ(watcher->watch(root), WatchOutcome::Watching);
    ASSERT_EQ(watcher->watch(sub), WatchOutcome::Watching);
    c.act(sub);
    EXPECT_TRUE(watcher->takeChanges().walkEverything);
  }
}

TEST_F(DirectoryWatcherTest, ClearDropsWatchesAndPendingChanges) {
  dir.write("root/a.jsonl", "");
  watcher->clear();
  expectChanges({}, {});
  dir.write("root/b.jsonl", "");
  append(log, "x");
  expectChanges({}, {});
  ASSERT_EQ(watcher->watch(sub), WatchOutcome::Watching);
  append(log, "x");
  expectChanges({}, {log});
}

TEST_F(DirectoryWatcherTest, ReportsEveryPathOfADirectoryReachedTwice) {
  std::string link = (dir.path() / "link").string();
  fs::create_directory_symlink(sub, link);
  ASSERT_EQ(watcher->watch(link), WatchOutcome::Watching);
  dir.write("root/sub/new.jsonl", "");
  expectChanges({link, sub}, {link + "/new.jsonl", sub + "/new.jsonl"});
}

TEST_F(DirectoryWatcherTest, SaysWhatCannotBeWatched) {
  EXPECT_EQ(watcher->watch(root + "/missing"), WatchOutcome::NotWatchable);
  EXPECT_EQ(watcher->watch(log), WatchOutcome::NotWatchable);  // not a directory
  expectChanges({}, {});
}

// The kernel's queue holds a bounded number of events; past it, it drops
// them and says so. Writes to two files in turn are never merged.
TEST_F(DirectoryWatcherTest, AsksForAFullWalkWhenTheQueueOverflowed) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "queue limit " << limit;
  dir.write("root/other.jsonl", "");
  int a = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int b = ::open((root + "/other.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (long i = 0; i <= limit; ++i) {
    ASSERT_EQ(::write(i % 2 == 0 ? a : b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  EXPECT_TRUE(watcher->takeChanges().walkEverything);
  // Drained: the next look is calm again.
  expectChanges({}, {});
}

}  // namespace
}  // namespace kestrov
