// dorv doctor: checks the chain from the configuration file to the OpenSSH
// client and says, one line per check, what holds and what to do about what
// does not. It changes nothing (a due session token is renewed, as any command
// would) and prints no secret.
//
// Each line is "<verdict> <what was checked>", and for warn and fail
// " — <the fix>"; the verdict is "ok", "warn", "fail" or "skip" (a check that
// needs one that failed), coloured when standard output is a terminal and
// NO_COLOR is unset or empty. The checks, in order: the configuration file,
// the session, the vault, the keys, OpenSSH, SSH_AUTH_SOCK, the persistent
// agent, whether it binds keys to their hosts (and then whether each host
// entry's host key is known), the Include line, the client's effective settings per host alias,
// the systemd user service. Any fail makes the exit status 1.
#pragma once

#include <cstddef>

namespace dorv {

// An ssh-agent holding this many keys or more makes servers give up before
// the right one is tried (OpenSSH's MaxAuthTries defaults to 6).
inline constexpr std::size_t kManyAgentKeys = 6;

}  // namespace dorv
