/*
 * Tests Connection against a test-side agent socket. It covers the byte-length check on socket
 * paths made before connecting, how receive splits the stream into messages, consumes bad lines
 * and reports the end of the stream, and how send fails once the peer is gone. errorOf turns
 * construction into a string so each path case can compare exact messages. The ConnectedTest
 * fixture connects and accepts before each test so the agent side can write, close or read.
 */
#include "link/Connection.hpp"

#include <sys/un.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/JsonDocument.hpp"
#include "link/ProtocolError.hpp"
#include "platform/UnixSocket.hpp"
#include "support/AgentSocket.hpp"

namespace kestrov {
namespace {

std::string errorOf(const std::string& path) {
  try {
    Connection connection(path);
    return "connected";
  } catch (const ProtocolError& e) {
    return e.description();
  }
}

TEST(ConnectionTest, PathLimitIsMeasuredInBytesBeforeConnecting) {
  const std::size_t limit = maxUnixSocketPathBytes();
  // The limit is sun_path's size less the terminating zero byte.
  ASSERT_EQ(limit, sizeof(sockaddr_un{}.sun_path) - 1) << "the path field less its zero byte";
  const std::string tooLong = "socket path longer than " + std::to_string(limit) + " bytes: ";

  // Exactly limit bytes, since "/tmp/" is 5 bytes plus limit - 5 letters. The length check passes,
  // and connect fails because no such file exists.
  std::string atLimit = "/tmp/" + std::string(limit - 5, 'a');
  EXPECT_EQ(errorOf(atLimit), "connect() failed: No such file or directory");

  std::string overLimit = atLimit + "b";
  EXPECT_EQ(errorOf(overLimit), tooLong + overLimit);

  // A slash and limit / 2 + 1 two-byte characters: fewer characters than the
  // limit, more bytes.
  std::string multiByte = "/";
  // Gives 1 + 2 × (limit / 2 + 1) bytes, always more than the limit; with a limit of 107 that is 1
  // + 2 × 54 = 109 bytes.
  for (std::size_t i = 0; i < limit / 2 + 1; ++i) multiByte += "\xC3\xA9";
  EXPECT_EQ(errorOf(multiByte), tooLong + multiByte);

  // rfind(prefix, 0) returns 0 only when the description starts with the prefix.
  EXPECT_EQ(errorOf("").rfind("connect() failed: ", 0), 0u) << "an empty path fails at connect";
}

class ConnectedTest : public ::testing::Test {
 protected:
  test::AgentSocket agent;
  // Optional so that SetUp can construct the connection after the agent socket exists.
  std::optional<Connection> connection;

  void SetUp() override {
    connection.emplace(agent.path());
    // The connection is made first, then the agent side accepts it on the same thread.
    ASSERT_TRUE(agent.accept());
  }
};

TEST_F(ConnectedTest, HandsOutLinesThatArriveTogetherWithoutFurtherReads) {
  agent.write("{\"id\":\"1\",\"type\":\"a\"}\n{\"id\":\"2\",\"type\":\"b\"}\r\n");
  // Once the peer is gone any further read would fail, so both messages must
  // come out of the buffer.
  agent.closePeer();
  EXPECT_EQ(connection->receive().id, "1");
  // The second line ends in CR LF and still parses as a message.
  EXPECT_EQ(connection->receive().type, "b");
  try {
    connection->receive();
    FAIL() << "expected the end of the stream";
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.description(), "agent closed the connection");
  }
}

TEST_F(ConnectedTest, JoinsPiecesAndDropsAHalfLineAtTheEnd) {
  agent.write("{\"id\":\"x\",");
  agent.write("\"type\":\"piece");
  agent.write("s\"}\n{\"id\":\"half");
  agent.closePeer();
  EXPECT_EQ(connection->receive().type, "pieces");
  // The half line left when the peer closed is never parsed as a message; receive throws instead.
  EXPECT_THROW(connection->receive(), ProtocolError);
}

TEST_F(ConnectedTest, ABadLineIsConsumedAndTheNextOneStillArrives) {
  agent.write("\nnot json\n[1]\n{\"id\":\"ok\",\"type\":\"t\"}\n");
  // Each bad line throws and is consumed: the empty line and "not json" are syntax errors, while
  // [1] is valid JSON but not an object and gives a ProtocolError. The fourth line then arrives
  // normally.
  EXPECT_THROW(connection->receive(), JsonSyntaxError) << "the empty line";
  EXPECT_THROW(connection->receive(), JsonSyntaxError);
  EXPECT_THROW(connection->receive(), ProtocolError);
  EXPECT_EQ(connection->receive().id, "ok");
}

TEST_F(ConnectedTest, AcceptsAVeryLongLine) {
  std::string big(300000, 'x');
  // Larger than the socket's buffer: the writer must run beside the reader.
  std::thread writer(
      [&] { agent.write("{\"id\":\"big\",\"type\":\"t\",\"payload\":{\"b\":\"" + big + "\"}}\n"); });
  // receive keeps reading while the thread writes; otherwise the writer would block on a full
  // socket buffer.
  Envelope e = connection->receive();
  writer.join();
  EXPECT_EQ((*e.payload)["b"].get<std::string>().size(), big.size());
}

TEST_F(ConnectedTest, WritingToAClosedPeerFailsInsteadOfKillingTheProcess) {
  agent.closePeer();
  // Members in order: id, type, ts, replyTo, payload.
  Envelope e{"i", "value", 1, std::nullopt, nlohmann::json{{"pad", std::string(1 << 20, 'p')}}};
  try {
    // The first write may still land in the socket buffer; a megabyte cannot.
    connection->send(e);
    connection->send(e);
    FAIL() << "expected a write failure";
  } catch (const ProtocolError& error) {
    // The description must start with "write() failed: ", showing that the failed write surfaced
    // as an exception.
    EXPECT_EQ(error.description().rfind("write() failed: ", 0), 0u) << error.description();
  }
}

}  // namespace
}  // namespace kestrov
