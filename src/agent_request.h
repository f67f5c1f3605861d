// Answering one SSH agent request from the keyring.
//
// Requests answered (message numbers in agent_protocol.h): request identities,
// sign (flags 0, rsa-sha2-256, rsa-sha2-512), add and add-constrained (lifetime
// only), remove, remove all, lock, unlock; extensions fail; protocol 1's
// identities request gets an empty list and its remove-all succeeds; any
// other number, and an empty message, fails. Failures other than a locked
// keyring and a refused extension are logged.
//
// A connection served with host binding (BoundConnection) also takes the
// session-bind@openssh.com and query extensions, lists and signs by the rules
// of agent_binding.h, and logs every signature and refusal:
//   "<date> signed for <user>@<host> with <title> (peer <pid> <executable>)"
//   "<date> signed locally with <title> (peer ...)"
//   "<date> refused <title> for <where>: <reason> (peer ...)"
// where <where> is <user>@<host key fingerprint> for a login, the fingerprint
// alone for a signature that is not a login, and "local use" on a connection
// that is not bound;
// with the title quoted and escaped, the user and executable escaped. A login
// listed no vault key because a known-hosts file could not be read whole is
// logged once for each reading of the files, not at every identities request:
//   "<date> offered no vault key for <host key fingerprint>: <why> (peer ...)"
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "agent_binding.h"
#include "agent_keyring.h"
#include "known_hosts.h"

namespace dorv {

// Called for each request answered with SSH_AGENT_FAILURE that is logged.
using AgentFailureLog = std::function<void(int request, const std::string& cause)>;

// One connection of an agent that binds keys to their hosts.
struct BoundConnection {
  KnownHostsFiles* knownHosts = nullptr;
  SessionBindings bindings;
  std::string peer;  // "<pid> <executable>"
  // Takes each signature or refusal line, without the date and line feed.
  std::function<void(const std::string&)> log;
};

// The reply to one request message (without its length).
std::string handleAgentRequest(Keyring& keyring, std::string_view request,
                               const AgentFailureLog& logFailure, BoundConnection* bound = nullptr);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string logStamp(std::time_t when);
// Writes logStamp for now, `line` and a line feed on standard error.
void logAgentLine(const std::string& line);

// "YYYY/MM/DD HH:MM:SS agent <request>: <cause>\n" in local time.
std::string agentFailureLine(std::time_t when, int request, const std::string& cause);
// Writes agentFailureLine for now on standard error.
void logAgentFailure(int request, const std::string& cause);

}  // namespace dorv
