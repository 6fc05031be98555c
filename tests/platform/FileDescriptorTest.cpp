/*
 * Checks that FileDescriptor closes a POSIX descriptor exactly once unless release() hands it
 * back. Also checks that writeAll writes large buffers in full and reports a broken pipe as text,
 * and that readFile separates present, missing and unreadable paths.
 */
#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/FileReader.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

// fcntl(F_GETFD) returns -1 for a descriptor that isn't open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, TheOwnerClosesUnlessItReleasedTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FileDescriptor reader(fds[0]);
    // Moving leaves the source invalid, so only moved closes the descriptor at the end of the
    // scope.
    FileDescriptor moved = std::move(reader);
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(moved.get(), fds[0]);
  }
  EXPECT_FALSE(isOpen(fds[0])) << "closed once, by the last owner";
  // release() returns the number without closing it, so the temporary's destructor leaves it open.
  int released = FileDescriptor(fds[1]).release();
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(FileDescriptorTest, WriteAllWritesFilesAndReportsAClosedPipe) {
  test::TempDir dir;
  std::string path = (dir.path() / "out").string();
  {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(writeAll(file.get(), std::string(200000, 'x')));
  }
  EXPECT_EQ(readFile(path).bytes.size(), 200000u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor writer(fds[1]);
  // With the read end closed, the next write to the pipe fails with EPIPE.
  FileDescriptor(fds[0]).close();
  // A pipe is no socket: its SIGPIPE is the process's to handle, so only the
  // failure text is checked with the signal ignored.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  EXPECT_FALSE(writeAll(writer.get(), "x", &error));
  ::signal(SIGPIPE, previous);
  // The failure text is the call's name followed by the system's error message.
  EXPECT_EQ(error, "write() failed: Broken pipe");
}

TEST(FileReaderTest, TellsAMissingFileFromOneThatCannotBeRead) {
  test::TempDir dir;
  dir.write("present", "bytes");
  FileContent present = readFile((dir.path() / "present").string());
  EXPECT_EQ(present.status, FileContent::Status::Okay);
  EXPECT_EQ(present.bytes, "bytes");

  FileContent missing = readFile((dir.path() / "missing").string());
  EXPECT_EQ(missing.status, FileContent::Status::NotFound);
  EXPECT_EQ(missing.error.message(), "No such file or directory");

  // A directory exists but can't be read as a file, so it is OtherError rather than NotFound.
  FileContent directory = readFile(dir.path().string());
  EXPECT_EQ(directory.status, FileContent::Status::OtherError);
  EXPECT_EQ(directory.error.message(), "Is a directory");
}

}  // namespace
}  // namespace kestrov
