#include "agent_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace dorv {
namespace {

std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

std::string filled(std::size_t size, char first) {
  std::string text(size, 'x');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

// A connected pair: the test reads one end while a thread writes the pieces
// to the other, one write each, a moment apart, then closes it.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::thread send(std::vector<std::string> pieces) {
    return std::thread([this, pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at < piece.size();) {
          const ssize_t put = ::send(fds[1], piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
          if (put <= 0) return;
          at += static_cast<std::size_t>(put);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::shutdown(fds[1], SHUT_WR);
    });
  }
};

// However the messages are cut into writes, the reader gives each message
// whole, in order, and nothing past the end of the stream.
TEST(AgentMessageReader, GivesWholeMessagesHoweverTheBytesArrive) {
  const std::string a = filled(5, 'a'), b = filled(40, 'b'), big = filled(100000, 'B');
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {"two messages in one write", {framed(a) + framed(b)}, {a, b}},
      {"the length cut in two", {framed(a).substr(0, 2), framed(a).substr(2)}, {a}},
      {"the body cut in two", {framed(b).substr(0, 10), framed(b).substr(10)}, {b}},
      {"larger than the buffer", {framed(big) + framed(a)}, {big, a}},
      {"larger than the buffer, a byte at first",
       {framed(big).substr(0, 1), framed(big).substr(1)},
       {big}},
      {"a message cut off by the end of the stream", {framed(b).substr(0, 30)}, {}},
      {"a length of 0", {std::string(4, '\0') + framed(a)}, {}},
      {"a length above the limit", {framed(a).replace(0, 1, 1, '\x7f')}, {}},
  };
  for (const auto& c : cases) {
    for (const bool withDeadline : {false, true}) {
      Pair pair;
      std::thread writer = pair.send(c.pieces);
      AgentMessageReader reader(pair.fds[0]);
      const AgentDeadline deadline =
          withDeadline ? AgentDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5))
                       : AgentDeadline();
      std::vector<std::string> got;
      while (std::optional<std::string> message = reader.next(deadline)) got.push_back(*message);
      writer.join();
      EXPECT_EQ(got, c.want) << c.name << (withDeadline ? " (deadline)" : "");
    }
  }
}

// Bytes already waiting fill the 16 KiB buffer to its end with one message
// and the first 3 bytes of the next one's length: those move to the front.
TEST(AgentMessageReader, MovesACutLengthFromTheBuffersEndToItsFront) {
  // (The second is long enough for the cut bytes of its length not to be 0.)
  const std::string first = filled(16 * 1024 - 4 - 3, 'n'), second = filled(70000, 'b');
  Pair pair;
  std::thread writer = pair.send({framed(first) + framed(second)});
  writer.join();
  AgentMessageReader reader(pair.fds[0]);
  EXPECT_EQ(reader.next(), first);
  EXPECT_EQ(reader.next(), second);
  EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(AgentMessageReader, GivesUpAtTheDeadline) {
  Pair pair;
  AgentMessageReader reader(pair.fds[0]);
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_FALSE(reader.next(start + std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace dorv
