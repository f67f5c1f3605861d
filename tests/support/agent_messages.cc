#include "support/agent_messages.h"

#include "agent_protocol.h"
#include "ssh_wire.h"

namespace dorv::testing {

std::string userauthRequest(const std::string& sessionId, const SshKey& key) {
  WireWriter w;
  w.string(sessionId);
  w.byte(50);
  w.string("alice");
  w.string("ssh-connection");
  w.string("publickey");
  w.byte(1);
  w.string(key.typeName());
  w.string(key.publicBlob());
  return w.take();
}

std::string sessionBindRequest(const std::string& hostKey, const std::string& sessionId,
                               const std::string& signature, bool forwarded) {
  WireWriter w;
  w.byte(agentmsg::kExtension);
  w.string("session-bind@openssh.com");
  w.string(hostKey);
  w.string(sessionId);
  w.string(signature);
  w.byte(forwarded ? 1 : 0);
  return w.take();
}

}  // namespace dorv::testing
