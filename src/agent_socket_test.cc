// The agent server on a temporary socket, driven by OpenSSH's own tools and
// by raw connections.
#include "agent_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent_client.h"
#include "agent_request.h"
#include "base64.h"
#include "support/agent_fixture.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

using namespace dorv::testing;

// A listener on a socket in a temporary directory, with serve() running on its own thread for each
// test, and every failure the server logs collected as "<request>: <cause>".
class AgentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "agent.sock";
    Result<std::unique_ptr<AgentListener>> listener = AgentListener::listen(socket_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(*listener);
    server_ = std::thread([this] {
      // Serving threads call the log concurrently, so entries are appended under logMutex_.
      listener_->serve(keyring_, [this](int request, const std::string& cause) {
        std::lock_guard lock(logMutex_);
        log_.push_back(std::to_string(request) + ": " + cause);
      });
    });
  }
  void TearDown() override {
    // close() makes serve() return, which join() needs; it also waits for every connection thread.
    listener_->close();
    server_.join();
  }

  ProcessResult tool(const std::vector<std::string>& argv,
                     std::map<std::string, std::string> env = {}, const std::string& input = "") {
    return runWithAgent(socket_, argv, std::move(env), input);
  }
  std::string publicLine(const GeneratedKey& k) {
    std::string line = readTextFile(k.path + ".pub");
    // Keeps the first two space-separated fields of the .pub line, key type and base64 key,
    // dropping the comment: "TYPE KEY test@x" becomes "TYPE KEY".
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  // Runs ssh-add -x or -X with `passphrase` given through SSH_ASKPASS.
  ProcessResult lockTool(const std::string& flag, const std::string& passphrase) {
    const std::string script = dir_ / "askpass.sh";
    // The passphrase is single-quoted in the script, so it must hold no single quote; chmod 0700
    // makes the script executable.
    writeTextFile(script, "#!/bin/sh\necho '" + passphrase + "'\n");
    chmod(script.c_str(), 0700);
    return tool({"ssh-add", flag},
                {{"SSH_ASKPASS", script}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":0"}});
  }

  TempDir dir_;
  std::string socket_;
  Keyring keyring_;
  std::unique_ptr<AgentListener> listener_;
  std::thread server_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// The umask around bind() must leave exactly owner read and write.
TEST_F(AgentServer, TheSocketIsPrivateToItsOwner) {
  struct stat st {};
  ASSERT_EQ(stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each key is listed in the order it was added, with its comment; deleting one key twice fails the
// second time, and -D empties the agent.
TEST_F(AgentServer, SshAddAddsListsAndRemovesEveryKeyType) {
  std::string expected;
  for (const auto& k : plainKeysOfEachType()) {
    ProcessResult add = tool({"ssh-add", k.path});
    ASSERT_EQ(add.exitCode, 0) << k.name << ": " << add.err;
    expected += publicLine(k) + " test@" + k.name + "\n";
  }
  EXPECT_EQ(tool({"ssh-add", "-L"}).out, expected);
  EXPECT_EQ(lines(tool({"ssh-add", "-l"}).out).size(), plainKeysOfEachType().size());

  const GeneratedKey first = plainKeysOfEachType().front();
  EXPECT_EQ(tool({"ssh-add", "-d", first.path + ".pub"}).exitCode, 0);
  EXPECT_EQ(tool({"ssh-add", "-L"}).out.find(publicLine(first)), std::string::npos);
  EXPECT_NE(tool({"ssh-add", "-d", first.path + ".pub"}).exitCode, 0);

  EXPECT_EQ(tool({"ssh-add", "-D"}).exitCode, 0);
  EXPECT_EQ(tool({"ssh-add", "-l"}).out, "The agent has no identities.\n");
}

TEST_F(AgentServer, KeysAddedWithALifetimeExpire) {
  const GeneratedKey k = plainKeysOfEachType().front();
  // A 2 s lifetime, checked after sleeping 3 s so that the key has surely expired.
  ASSERT_EQ(tool({"ssh-add", "-t", "2", k.path}).exitCode, 0);
  EXPECT_EQ(lines(tool({"ssh-add", "-L"}).out).size(), 1u);
  sleep(3);
  EXPECT_EQ(tool({"ssh-add", "-l"}).out, "The agent has no identities.\n");
}

TEST_F(AgentServer, SignaturesVerifyWithSshKeygenForEveryKeyType) {
  const std::string data = dir_ / "message.txt";
  writeTextFile(data, "sign me\n");
  for (const auto& k : plainKeysOfEachType()) {
    ASSERT_EQ(tool({"ssh-add", k.path}).exitCode, 0);
    // Sign with only the public key at hand: the signature comes from the agent.
    const std::string pub = dir_ / (k.name + ".pub");
    writeTextFile(pub, readTextFile(k.path + ".pub"));
    ProcessResult sign = tool({"ssh-keygen", "-Y", "sign", "-f", pub, "-n", "file", data});
    ASSERT_EQ(sign.exitCode, 0) << k.name << ": " << sign.err;
    const std::string allowed = dir_ / "allowed";
    // An allowed-signers line naming the principal that verify is given with -I.
    writeTextFile(allowed, "signer@test " + readTextFile(k.path + ".pub"));
    ProcessResult verify = tool({"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "signer@test",
                                 "-n", "file", "-s", data + ".sig"},
                                {}, "sign me\n");
    EXPECT_EQ(verify.exitCode, 0) << k.name << ": " << verify.out << verify.err;
    std::remove((data + ".sig").c_str());
  }
}

// An SSH signature file (the format ssh-keygen -Y verifies) around a signature
// the agent made for `publicBlob` with `flags`.
std::string sshsig(AgentClient& client, const std::string& publicBlob, const std::string& message,
                   std::uint32_t flags) {
  unsigned char hash[64];
  unsigned int hashLength = 0;
  // The signed data is the magic, namespace "file", an empty reserved field, the hash name and the
  // SHA-512 of the message, each but the magic length-prefixed.
  EVP_Digest(message.data(), message.size(), hash, &hashLength, EVP_sha512(), nullptr);
  WireWriter signed_;
  signed_.raw("SSHSIG");
  signed_.string("file");
  signed_.string("");
  signed_.string("sha512");
  signed_.string(std::string(reinterpret_cast<char*>(hash), hashLength));
  Result<std::string> signature = client.sign(publicBlob, signed_.data(), flags);
  EXPECT_TRUE(signature.ok());
  // The signature blob adds version 1 and the public key; a failed sign writes an empty signature
  // so that verify fails instead of the test crashing.
  WireWriter blob;
  blob.raw("SSHSIG");
  blob.u32(1);
  blob.string(publicBlob);
  blob.string("file");
  blob.string("");
  blob.string("sha512");
  blob.string(signature.ok() ? *signature : "");
  std::string armoured = "-----BEGIN SSH SIGNATURE-----\n";
  const std::string b64 = standardBase64(blob.data());
  // Base64 split into lines of 70 characters: 150 characters give lines of 70, 70 and 10.
  for (std::size_t i = 0; i < b64.size(); i += 70) armoured += b64.substr(i, 70) + "\n";
  return armoured + "-----END SSH SIGNATURE-----\n";
}

// The client asks for each RSA SHA-2 flag directly, and sshsig wraps each signature for
// ssh-keygen, whose output must report it Good.
TEST_F(AgentServer, RsaSignaturesWithSha256AndSha512VerifyWithSshKeygen) {
  const GeneratedKey k = plainKeysOfEachType().front();
  ASSERT_EQ(k.type, "rsa");
  ASSERT_EQ(tool({"ssh-add", k.path}).exitCode, 0);
  Result<SshKey> key = parsePrivateKey(readTextFile(k.path), nullptr);
  Result<AgentClient> client = AgentClient::connect(socket_);
  const std::string allowed = dir_ / "allowed";
  writeTextFile(allowed, "signer@test " + readTextFile(k.path + ".pub"));
  for (std::uint32_t flags : {kRsaSha2_256, kRsaSha2_512}) {
    const std::string sig = dir_ / "message.sig";
    writeTextFile(sig, sshsig(*client, key->publicBlob(), "hello\n", flags));
    ProcessResult verify = tool(
        {"ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "signer@test", "-n", "file", "-s", sig},
        {}, "hello\n");
    EXPECT_EQ(verify.exitCode, 0) << flags << ": " << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Good"), std::string::npos);
  }
  // Flags that ask for anything else are refused.
  EXPECT_FALSE(client->sign(key->publicBlob(), "x", kRsaSha2_256 | kRsaSha2_512).ok());
  EXPECT_FALSE(client->sign(key->publicBlob(), "x", 8).ok());
}

TEST_F(AgentServer, CertificatesAreAcceptedAndServed) {
  const std::string ca = dir_ / "ca";
  const std::string user = dir_ / "user";
  ASSERT_EQ(sshKeygen({"-q", "-t", "ed25519", "-N", "", "-f", ca}), 0);
  ASSERT_EQ(sshKeygen({"-q", "-t", "ecdsa", "-N", "", "-C", "user@cert", "-f", user}), 0);
  // The CA signs user.pub into user-cert.pub with identity user-id and principal deploy.
  ASSERT_EQ(sshKeygen({"-q", "-s", ca, "-I", "user-id", "-n", "deploy", user + ".pub"}), 0);
  ProcessResult add = tool({"ssh-add", user});  // adds the key and user-cert.pub
  ASSERT_EQ(add.exitCode, 0) << add.err;
  const std::string listed = tool({"ssh-add", "-L"}).out;
  const std::string cert = readTextFile(user + "-cert.pub");
  // The certificate is matched on its first two fields, type and blob; -L then shows two lines,
  // the key and its certificate.
  EXPECT_NE(listed.find(cert.substr(0, cert.find(' ', cert.find(' ') + 1))), std::string::npos)
      << listed;
  EXPECT_EQ(lines(listed).size(), 2u);
}

TEST_F(AgentServer, LockingHidesKeysUntilTheRightPassphraseUnlocks) {
  const GeneratedKey k = plainKeysOfEachType().front();
  ASSERT_EQ(tool({"ssh-add", k.path}).exitCode, 0);
  ASSERT_EQ(lockTool("-x", "lock phrase").exitCode, 0);
  EXPECT_EQ(tool({"ssh-add", "-l"}).out, "The agent has no identities.\n");
  EXPECT_NE(tool({"ssh-add", plainKeysOfEachType().back().path}).exitCode, 0);  // adding fails
  EXPECT_NE(tool({"ssh-add", "-D"}).exitCode, 0);
  EXPECT_NE(lockTool("-x", "again").exitCode, 0);  // already locked
  EXPECT_NE(lockTool("-X", "wrong phrase").exitCode, 0);
  EXPECT_EQ(tool({"ssh-add", "-l"}).out, "The agent has no identities.\n");
  // Only the right passphrase brings the key back, with its comment.
  ASSERT_EQ(lockTool("-X", "lock phrase").exitCode, 0);
  EXPECT_EQ(tool({"ssh-add", "-L"}).out, publicLine(k) + " test@" + k.name + "\n");
  EXPECT_NE(lockTool("-X", "lock phrase").exitCode, 0);  // not locked any more
  // Refusals because of the lock are not logged; the wrong passphrase and the
  // unlock of an unlocked agent are.
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"23: incorrect passphrase", "23: agent is not locked"}));
}

// Frames a body as the agent protocol sends it: a 4-byte big-endian length, then the bytes.
std::string frame(const std::string& body) {
  WireWriter w;
  w.string(body);
  return w.take();
}

// "<closed>" stands for any read that yields no message, whether end of stream or a bad frame.
std::string readReply(int fd) {
  std::optional<std::string> reply = readAgentMessage(fd);
  return reply ? *reply : "<closed>";
}

TEST_F(AgentServer, AnswersEachRequestNumberAsTheProtocolSays) {
  const int fd = rawConnect(socket_);
  // Requests go in order on one connection; each must get exactly its listed reply, and the
  // connection must survive the refusals.
  const struct {
    std::string request;
    std::string reply;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {std::string(1, '\x0b'), std::string("\x0c\0\0\0\0", 5), ""},
      {std::string(1, '\x01'), std::string("\x02\0\0\0\0", 5), ""},
      {std::string(1, '\x09'), "\x06", ""},
      {std::string("\x1b\0\0\0\x04test", 9), "\x05", ""},
      {std::string(1, '\xc8'), "\x05", "200: unknown request"},
      {std::string("\x12\0\0\0\x03", 5) + "abc", "\x05", "18: key not found"},
      {std::string("\x0d\0\0", 3), "\x05", "13: malformed request"},
      {std::string("\x19\0\0\0\x0bssh-ed25519", 16), "\x05", ""},
  };
  for (const auto& c : cases) {
    const std::string wire = frame(c.request);
    ASSERT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    // On failure the request number is printed as an integer.
    EXPECT_EQ(readReply(fd), c.reply) << static_cast<int>(static_cast<unsigned char>(c.request[0]));
  }
  close(fd);
  const auto log = logged();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (!c.logged.empty()) expected.push_back(c.logged);
  }
  // Everything else (extensions included) answered without a log line; the
  // unsupported add logs the parser's reason.
  ASSERT_EQ(log.size(), expected.size() + 1) << ::testing::PrintToString(log);
  for (const auto& line : expected)
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
}

// Peers that connect, send half a message and wait can fill every place the
// agent has; a new client is still served, at the cost of the connection idle
// the longest.
TEST_F(AgentServer, StalledPeersNeverShutOutANewClient) {
  // More peers than kMaxAgentConnections but fewer than twice it, so each one past the cap is
  // taken in by shutting down the longest idle peer.
  const std::size_t stalled = kMaxAgentConnections + 44;
  std::vector<int> peers;
  const std::string half("\0\0\0\x64\x0b", 5);  // 100 bytes announced, one sent
  for (std::size_t i = 0; i < stalled; ++i) {
    const int fd = rawConnect(socket_);
    ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    peers.push_back(fd);
  }
  // With no keys, ssh-add -l exits 1 and says so, which shows that the new client was answered
  // despite the stalled peers.
  ProcessResult r = tool({"ssh-add", "-l"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "The agent has no identities.\n");
  // The first peers made room; the newest stalled one still holds its place.
  EXPECT_EQ(readReply(peers.front()), "<closed>");
  // poll() returning 0 after 200 ms means neither data nor a hangup reached the newest peer.
  pollfd newest{peers.back(), POLLIN, 0};
  EXPECT_EQ(poll(&newest, 1, 200), 0);
  for (int fd : peers) close(fd);
}

TEST_F(AgentServer, MalformedFramesEndOnlyTheirOwnConnection) {
  const int bystander = rawConnect(socket_);
  const std::string list = frame(std::string(1, '\x0b'));
  // Each bad frame goes on its own connection, with a bystander connection checked between them.
  const std::vector<std::string> bad = {
      std::string("\0\0\0\0", 4),            // length 0
      std::string("\x01\0\0\x01", 4),        // 16 MiB + 1
      std::string("\0\0\0\x64\x0b\x0b", 6),  // announced 100 bytes, then hang up
  };
  for (const auto& wire : bad) {
    const int fd = rawConnect(socket_);
    ASSERT_EQ(write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    // The truncated frame needs the write side shut to deliver end-of-stream mid-message; the
    // other two fail on their length alone.
    if (wire.size() == 6) shutdown(fd, SHUT_WR);
    EXPECT_EQ(readReply(fd), "<closed>");
    close(fd);
    // The bystander is answered after each, so only the bad connection ended.
    ASSERT_EQ(write(bystander, list.data(), list.size()), static_cast<ssize_t>(list.size()));
    EXPECT_EQ(readReply(bystander), std::string("\x0c\0\0\0\0", 5));
  }
  // Exactly 16 MiB is still a request (an unknown one here).
  const int big = rawConnect(socket_);
  std::string request(kMaxAgentMessage, '\0');
  request[0] = static_cast<char>(200);
  const std::string wire = frame(request);
  // The write goes on another thread while this one reads the reply; (void)! discards the result
  // without an unused-result warning.
  std::thread writer([&] { (void)!write(big, wire.data(), wire.size()); });
  EXPECT_EQ(readReply(big), "\x05");
  writer.join();
  close(big);
  close(bystander);
}

TEST_F(AgentServer, RefusesPeersOfAnotherUser) {
  // Only root can take another user's ids in the child.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Open the file modes so that only the credential check stands in the way.
  chmod(dir_.path().c_str(), 0755);
  chmod(socket_.c_str(), 0666);
  const pid_t child = fork();
  if (child == 0) {
    // The child takes another uid and gid and exits 2 if it cannot, 3 if connecting fails, 1 if
    // the request is answered, and 0 otherwise.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    const std::string wire = frame(std::string(1, '\x0b'));
    if (send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) < 0) _exit(0);  // closed already: refused
    // A read that ends with no message also counts as refused.
    _exit(readAgentMessage(fd) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's request was answered";
}

// One entry per thread of this process in /proc/self/task.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(AgentServer, ServingThreadsEndWithTheirConnections) {
  const std::size_t before = threadCount();
  // 2000 connections, each sending a one-byte request framed by hand and reading a 9-byte reply
  // before closing; a thread left behind per connection would show in the count.
  for (int i = 0; i < 2000; ++i) {
    const int fd = rawConnect(socket_);
    WireWriter w;
    w.u32(1);
    w.byte(agentmsg::kRequestIdentities);
    ASSERT_EQ(write(fd, w.data().data(), w.data().size()), 5);
    char reply[9];
    ASSERT_EQ(read(fd, reply, sizeof reply), 9);
    close(fd);
  }
  // Up to 200 polls of 10 ms, 2 s in all, for the thread count to fall back.
  for (int i = 0; i < 200 && threadCount() > before; ++i) usleep(10000);
  EXPECT_LE(threadCount(), before);
}

TEST_F(AgentServer, IdleAndHalfSentConnectionsNeitherHoldMemoryNorStopOthers) {
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = rawConnect(socket_);
    const unsigned char length[4] = {0x00, 0xff, 0xff, 0xff};  // announces 16 MiB, sends nothing
    ASSERT_EQ(write(fd, length, 4), 4);
    idle.push_back(fd);
  }
  // Gives the server 100 ms to accept all of them and start reading.
  usleep(100000);
  // 100 announced 16 MiB messages: held whole they would take 1.6 GB.
  std::string status = readTextFile("/proc/self/status");
  const auto at = status.find("VmRSS:");
  ASSERT_NE(at, std::string::npos);
  // VmRSS is in kB, so the bound is 400 MiB: well under 1.6 GB, it fails if the announced lengths
  // are each allocated before their bytes arrive.
  EXPECT_LT(std::stol(status.substr(at + 6)), 400 * 1024) << "kB resident";
  // A new client is still served while the 100 wait.
  EXPECT_EQ(tool({"ssh-add", "-l"}).out, "The agent has no identities.\n");
  for (int fd : idle) close(fd);
}

// At the limit, a new connection ends the one idle the longest and is served.
TEST_F(AgentServer, AConnectionBeyondTheLimitEndsTheLongestIdle) {
  std::vector<int> open;
  // Exactly the cap, all idle since accept, opened in order.
  for (std::size_t i = 0; i < kMaxAgentConnections; ++i) open.push_back(rawConnect(socket_));
  // The first becomes the most recently active.
  const std::string list = frame(std::string(1, '\x0b'));
  ASSERT_EQ(write(open[0], list.data(), list.size()), static_cast<ssize_t>(list.size()));
  EXPECT_EQ(readReply(open[0]), std::string("\x0c\0\0\0\0", 5));
  usleep(200000);
  // The extra connection is one past the cap; open[1] is the oldest connection that never sent
  // anything, so it ends, while open[0], refreshed by its reply, stays.
  const int extra = rawConnect(socket_);
  ASSERT_EQ(write(extra, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  EXPECT_EQ(readReply(extra), std::string("\x0c\0\0\0\0", 5));
  char byte;
  EXPECT_EQ(read(open[1], &byte, 1), 0);  // the longest idle, closed by the server
  // open[0] still gets answers.
  ASSERT_EQ(write(open[0], list.data(), list.size()), static_cast<ssize_t>(list.size()));
  EXPECT_EQ(readReply(open[0]), std::string("\x0c\0\0\0\0", 5));
  close(extra);
  for (int fd : open) close(fd);
  usleep(200000);
  // After all clients close and their threads erase themselves, the agent still serves a new one.
  EXPECT_EQ(tool({"ssh-add", "-l"}).out, "The agent has no identities.\n");
}

}  // namespace
}  // namespace dorv
