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
//   ExecStart=<absolute path of this executable> agent   (with --bind-hosts
//             after "agent" when setup was given --bind-hosts)
//   Restart=on-failure
//
//   [Install]
//   WantedBy=default.target
//
// The executable path is written as it is, except that "%" is doubled (a
// systemd specifier otherwise) and a path with white space goes in double
// quotes. A path holding a backslash, a quote of either kind or a control
// character is refused: systemd cannot run it.
//
// ~/.ssh/config gets the Include block of ssh_config.h in front of its earlier
// content (ensureIncludeLine), with the Include line for includeGlob(), unless
// that line already occurs anywhere in it, quoted as includeLine writes it or
// as "Include <includeGlob()>".
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace dorv {

// The unit text for the executable at `executable`; an error for a path
// systemd cannot run.
Result<std::string> agentUnitText(std::string_view executable, bool bindHosts = false);

}  // namespace dorv
