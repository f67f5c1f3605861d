// Where the persistent agent keeps its socket and the files it writes for the
// OpenSSH client. Every path is computed afresh from the environment on each
// call and cleaned lexically. XDG_RUNTIME_DIR counts only when not empty.
//
//   with XDG_RUNTIME_DIR=R            without (C = configDir())
//   R/dorv-agent.sock                 C/agent.sock          agentSocketPath
//   R/dorv                            C/run                 runtimeDir
//   R/dorv/conf.d                     C/run/conf.d          confDir
//   R/dorv/keys                       C/run/keys            keysDir
//   R/dorv/conf.d/*.conf              C/run/conf.d/*.conf   includeGlob
//
// The socket never lies inside the runtime directory. Under it, keysDir holds
// one "<alias>.pub" per served key (0644) and confDir holds hosts.conf (0600);
// the directories are 0700.
//
// Paths that several commands compute: hostsConfPath (confDir's hosts.conf),
// the agent's systemd unit, the user's ~/.ssh/config and known-hosts files, and
// this executable.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace dorv {

std::string agentSocketPath();
std::string runtimeDir();
std::string confDir();
std::string keysDir();
std::string includeGlob();
std::string hostsConfPath();

// The absolute, lexically clean path of the running executable.
Result<std::string> executablePath();
// ~/.config/systemd/user/dorv-agent.service and ~/.ssh/config.
std::string agentUnitPath();
std::string userSshConfigPath();
// The known-hosts files the OpenSSH client reads by default: ~/.ssh/known_hosts,
// ~/.ssh/known_hosts2, /etc/ssh/ssh_known_hosts, /etc/ssh/ssh_known_hosts2.
std::vector<std::string> knownHostsPaths();

// Removes the directory's entries with a plain remove: files, symbolic links
// and empty subdirectories go, a subdirectory with entries stays. Shallow and
// silent: every failure, an unreadable directory included, is ignored.
void clearDir(const std::string& path);

}  // namespace dorv
