#include "platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/FileReader.hpp"
#include "platform/MappedFile.hpp"
#include "platform/SqliteDatabase.hpp"
#include "support/TempDir.hpp"

namespace kestrov {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, TheOwnerClosesUnlessItReleasedTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FileDescriptor reader(fds[0]);
    FileDescriptor moved = std::move(reader);
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(moved.get(), fds[0]);
  }
  EXPECT_FALSE(isOpen(fds[0])) << "closed once, by the last owner";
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
  FileDescriptor(fds[0]).close();
  // A pipe is no socket: its SIGPIPE is the process's to handle, so only the
  // failure text is checked with the signal ignored.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  EXPECT_FALSE(writeAll(writer.get(), "x", &error));
  ::signal(SIGPIPE, previous);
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

  FileContent directory = readFile(dir.path().string());
  EXPECT_EQ(directory.status, FileContent::Status::OtherError);
  EXPECT_EQ(directory.error.message(), "Is a directory");
}

TEST(FileReaderTest, RefusesAFifoAtOnceAndAFileOverTheLimit) {
  test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer a plain open would wait forever.
  FileContent fromFifo = readFile(fifo);
  EXPECT_EQ(fromFifo.status, FileContent::Status::OtherError);
  EXPECT_EQ(fromFifo.error.message(), "not a regular file");
  EXPECT_FALSE(MappedFile::open(fifo).has_value());
  EXPECT_FALSE(SqliteDatabase::openReadOnly(fifo).has_value());
  ASSERT_EQ(::symlink(fifo.c_str(), (dir.path() / "link").c_str()), 0);
  EXPECT_EQ(readFile((dir.path() / "link").string()).error.message(), "not a regular file");

  dir.write("ten", "0123456789");
  const std::string ten = (dir.path() / "ten").string();
  EXPECT_EQ(readFile(ten, 10).bytes, "0123456789");
  FileContent over = readFile(ten, 9);
  EXPECT_EQ(over.status, FileContent::Status::OtherError);
  EXPECT_EQ(over.error.message(), "File too large");
  EXPECT_TRUE(over.bytes.empty());

  // The descriptor handed out reads normally: blocking mode is back.
  RegularFile opened = openRegularFile(ten);
  ASSERT_TRUE(opened.descriptor.valid());
  EXPECT_EQ(opened.size, 10u);
  EXPECT_EQ(::fcntl(opened.descriptor.get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace kestrov
