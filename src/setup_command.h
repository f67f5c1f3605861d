// dorv setup: a systemd user unit that runs `dorv agent`, and the Include
// line that points the OpenSSH client at the agent's host entries.
//
// ~/.config/systemd/user/dorv-agent.service (0644, directory 0755):
//
//   [Unit]
//   Description=dorv SSH agent
//   After=default.target
//
//   [Service]
//   ExecStart=<absolute path of this executable> agent
//   Restart=on-failure
//
//   [Install]
//   WantedBy=default.target
//
// The executable path is written as it is, except that "%" is doubled (a
// systemd specifier otherwise) and a path with white space goes in double
// quotes. A path holding a backslash, a double quote or a control character
// is refused: systemd cannot run it.
//
// ~/.ssh/config (0600 when new, directory 0700) gets, in front of its earlier
// content, unless the Include line already occurs anywhere in it:
//
//   # dorv-managed SSH hosts (added by `dorv setup`)
//   Include <includeGlob()>
//   <empty line>
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace dorv {

// The absolute, lexically clean path of the running executable.
Result<std::string> executablePath();
// ~/.config/systemd/user/dorv-agent.service and ~/.ssh/config.
std::string agentUnitPath();
std::string userSshConfigPath();

// The unit text for the executable at `executable`; an error for a path
// systemd cannot run.
Result<std::string> agentUnitText(std::string_view executable);

// Puts the Include block in front of the file's content unless `includeLine`
// occurs in it; true when it added the block. A symbolic link is kept and its
// target rewritten; the file is replaced atomically, keeping its mode.
Result<bool> ensureIncludeLine(const std::string& path, const std::string& includeLine);

}  // namespace dorv
