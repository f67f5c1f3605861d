// Answering one SSH agent request from the keyring.
//
// Requests answered (message numbers in agent_protocol.h): request identities,
// sign (flags 0, rsa-sha2-256, rsa-sha2-512), add and add-constrained (lifetime
// only), remove, remove all, lock, unlock; extensions fail; protocol 1's
// identities request gets an empty list and its remove-all succeeds; any
// other number, and an empty message, fails. Failures other than a locked
// keyring and a refused extension are logged.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "agent_keyring.h"

namespace dorv {

// Called for each request answered with SSH_AGENT_FAILURE that is logged.
using AgentFailureLog = std::function<void(int request, const std::string& cause)>;

// The reply to one request message (without its length).
std::string handleAgentRequest(Keyring& keyring, std::string_view request,
                               const AgentFailureLog& logFailure);

// "YYYY/MM/DD HH:MM:SS agent <request>: <cause>\n" in local time.
std::string agentFailureLine(std::time_t when, int request, const std::string& cause);
// Writes agentFailureLine for now on standard error.
void logAgentFailure(int request, const std::string& cause);

}  // namespace dorv
