/*
 * Builds the systemd unit text for this executable, writes it with its directory, then makes sure
 * the user's ssh configuration includes the agent's host entries, and prints what was done and how
 * to enable the agent. The unit is written before the Include line is worked out, so a failure
 * there leaves the unit in place while the ssh configuration stays untouched. Nothing is printed
 * unless every step succeeds.
 */
#include "setup_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent_paths.h"
#include "commands.h"
#include "config.h"
#include "file_util.h"
#include "output.h"
#include "ssh_config.h"
#include "text.h"

namespace dorv {

Result<std::string> agentUnitText(std::string_view executable, bool bindHosts) {
  // `blank` only records whether quotes are needed. The scan stops at the first refused character,
  // so no text is returned for a bad path. For example, "/opt/a b%c/dorv" becomes "\"/opt/a
  // b%%c/dorv\"".
  bool blank = false;
  std::string escaped;
  for (char c : executable) {
    const auto u = static_cast<unsigned char>(c);
    // systemd refuses an executable name with a quote of either kind.
    if (c == '\\' || c == '"' || c == '\'' || u < 0x20 || u == 0x7f) {
      return Error("cannot write a systemd unit for " + quote(executable) +
                   ": systemd cannot run a path with a backslash, a quote or a control "
                   "character; install dorv under a plain path");
    }
    // Only a space sets `blank`; a tab or newline is a control character and was refused above.
    if (c == ' ') blank = true;
    if (c == '%') escaped += '%';
    escaped += c;
  }
  // The quotes go on only after the whole path is scanned, since one space anywhere needs quotes
  // around the whole path.
  if (blank) escaped = "\"" + escaped + "\"";
  return "[Unit]\n"
         "Description=dorv SSH agent\n"
         "After=default.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         escaped + (bindHosts ? " agent --bind-hosts\n" : " agent\n") +
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Status cmdSetup(const std::vector<std::string>& args) {
  Result<std::string> executable = executablePath();
  if (!executable) return executable.error();
  // "--bind-hosts" may stand anywhere in `args`; any other argument is ignored.
  const bool bindHosts = std::find(args.begin(), args.end(), "--bind-hosts") != args.end();
  Result<std::string> unit = agentUnitText(*executable, bindHosts);
  if (!unit) return unit.error();

  const std::string unitPath = agentUnitPath();
  // The directory is the text before the last '/'.
  const std::string unitDir = unitPath.substr(0, unitPath.find_last_of('/'));
  if (Status s = makeDirs(unitDir, 0755); !s) return s;
  if (Status s = replaceFileContent(unitPath, *unit, 0644); !s) return s;

  Result<std::string> include = includeLine(confDir(), "*.conf");
  if (!include) return Error::wrap("cannot write the Include line", include.error());
  const std::string& includeLine = *include;
  const std::string sshConfig = userSshConfigPath();
  // The unquoted form an earlier setup may have written for the same glob.
  const std::string plain[] = {"Include " + includeGlob()};
  Result<bool> added = ensureIncludeLine(sshConfig, includeLine, plain);
  if (!added) return added.error();

  std::string out = "Wrote systemd user service:\n  " + unitPath + "\n\n";
  // `added` is true only when the line was newly put into the file.
  if (*added) {
    out += "Added to " + sshConfig + ":\n  " + includeLine + "\n\n";
  } else {
    out += sshConfig + " already contains the Include line — left as-is.\n\n";
  }
  out +=
      "Enable the agent (starts now and on login):\n"
      "  systemctl --user enable --now dorv-agent\n"
      "\n"
      "Then `ssh <alias>` works for your dorv hosts. Check with:\n"
      "  SSH_AUTH_SOCK=" +
      agentSocketPath() + " ssh-add -l\n";
  writeOut(out);
  return {};
}

}  // namespace dorv
