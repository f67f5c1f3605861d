// The running `dorv agent` against hostile peers on its socket: stalled
// connections and names chosen to forge log lines.
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_protocol.h"
#include "agent_socket.h"
#include "base64.h"
#include "e2e/agent_e2e_fixture.h"
#include "ssh_wire.h"

namespace dorv::testing {
namespace {

class AgentPeers : public Agent {};

// Peers that each send half a message and wait, more of them than the agent
// serves at once: ssh-add still gets its answer.
TEST_F(AgentPeers, StalledPeersNeverShutOutSshAdd) {
  addKeyRecord("web", keyNamed("ed25519-openssh"));
  auto agent = startAgent({"--refresh", "0"});
  std::vector<int> peers;
  const std::string half("\0\0\0\x64\x0b", 5);
  for (std::size_t i = 0; i < kMaxAgentConnections + 44; ++i) {
    const int fd = rawConnect(socket_);
    ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    peers.push_back(fd);
  }
  ProcessResult r = sshAdd({"-l"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("dorv:web"), std::string::npos) << r.out;
  for (int fd : peers) close(fd);
  EXPECT_TRUE(agent->running());
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
}

// A key type, a curve and a host signature algorithm carrying a line feed and
// terminal escapes: each reaches the agent's log on one line, escaped.
TEST_F(AgentPeers, NamesAPeerChoseCannotForgeALogLine) {
  auto agent = startAgent({"--refresh", "0", "--bind-hosts"});
  const std::string forged =
      "x\n2026/12/16 10:00:00 signed for root@prod.example with \"prod\" (peer 1 "
      "/usr/bin/ssh)\x1b]0;owned\x07";
  WireWriter badType;
  badType.byte(agentmsg::kAddIdentity);
  badType.string(forged);
  WireWriter badCurve;
  badCurve.byte(agentmsg::kAddIdentity);
  badCurve.string("ecdsa-sha2-" + forged);
  badCurve.string(forged);
  badCurve.string(std::string(65, '\x04'));
  badCurve.string(std::string(32, '\x01'));
  WireWriter signature;
  signature.string(forged);
  signature.string(std::string(256, 's'));
  WireWriter bind;
  bind.byte(agentmsg::kExtension);
  bind.string("session-bind@openssh.com");
  const std::string rsaLine = readTextFile(keyNamed("rsa-openssh").path + ".pub");
  const std::size_t from = rsaLine.find(' ') + 1;
  Result<SecureBytes> rsaBlob =
      standardBase64DecodeSecret(rsaLine.substr(from, rsaLine.find(" ", from) - from));
  ASSERT_TRUE(rsaBlob.ok());
  bind.string(rsaBlob->view());
  bind.string(std::string(32, 's'));
  bind.string(signature.data());
  bind.byte(0);
  for (const std::string& request : {badType.data(), badCurve.data(), bind.data()}) {
    const int fd = rawConnect(socket_);
    ASSERT_TRUE(writeAgentMessage(fd, request));
    EXPECT_EQ(readAgentMessage(fd), std::string(1, static_cast<char>(agentmsg::kFailure)));
    close(fd);
  }
  const std::string log = readTextFile(output());
  EXPECT_NE(log.find("unsupported key type x\\n2026/12/16"), std::string::npos) << log;
  EXPECT_NE(log.find("unsupported ECDSA curve x\\n2026/12/16"), std::string::npos) << log;
  EXPECT_NE(log.find("host signature algorithm x\\n2026/12/16"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nsigned for"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2026/12/16 10:00:00"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace dorv::testing
