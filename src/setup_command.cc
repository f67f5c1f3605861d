#include "setup_command.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent_paths.h"
#include "commands.h"
#include "config.h"
#include "file_util.h"
#include "output.h"
#include "text.h"

namespace dorv {
namespace {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

constexpr const char* kIncludeComment = "# dorv-managed SSH hosts (added by `dorv setup`)\n";

}  // namespace

Result<std::string> executablePath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return osError("readlink", "/proc/self/exe", errno);
  path.resize(static_cast<std::size_t>(n));
  if (!path.empty() && path[0] != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
      cwd.resize(std::char_traits<char>::length(cwd.c_str()));
      path = cwd + "/" + path;
    }
  }
  return cleanPath(path);
}

std::string agentUnitPath() {
  return joinPath({homeDir(), ".config", "systemd", "user", "dorv-agent.service"});
}

std::string userSshConfigPath() {
  return joinPath({homeDir(), ".ssh", "config"});
}

Result<std::string> agentUnitText(std::string_view executable) {
  bool blank = false;
  std::string escaped;
  for (char c : executable) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"' || u < 0x20 || u == 0x7f) {
      return Error("cannot write a systemd unit for " + quote(executable) +
                   ": systemd cannot run a path with a backslash, a double quote or a control "
                   "character; install dorv under a plain path");
    }
    if (c == ' ') blank = true;
    if (c == '%') escaped += '%';
    escaped += c;
  }
  if (blank) escaped = "\"" + escaped + "\"";
  return "[Unit]\n"
         "Description=dorv SSH agent\n"
         "After=default.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         escaped +
         " agent\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Result<bool> ensureIncludeLine(const std::string& path, const std::string& includeLine) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(path.substr(0, slash), 0700); !s) return s.error();
  }
  std::string text;
  if (Result<std::string> read = readFile(path); read) {
    text = std::move(*read);
  } else if (read.error().kind() != kNotFound) {
    return read.error();
  }
  if (text.find(includeLine) != std::string::npos) return false;
  const std::string block = std::string(kIncludeComment) + includeLine + "\n\n";
  if (Status s = replaceFileContent(path, block + text, 0600); !s) return s.error();
  return true;
}

Status cmdSetup(const std::vector<std::string>&) {
  Result<std::string> executable = executablePath();
  if (!executable) return executable.error();
  Result<std::string> unit = agentUnitText(*executable);
  if (!unit) return unit.error();

  const std::string unitPath = agentUnitPath();
  const std::string unitDir = unitPath.substr(0, unitPath.find_last_of('/'));
  if (Status s = makeDirs(unitDir, 0755); !s) return s;
  if (Status s = replaceFileContent(unitPath, *unit, 0644); !s) return s;

  const std::string includeLine = "Include " + includeGlob();
  const std::string sshConfig = userSshConfigPath();
  Result<bool> added = ensureIncludeLine(sshConfig, includeLine);
  if (!added) return added.error();

  std::string out = "Wrote systemd user service:\n  " + unitPath + "\n\n";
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
