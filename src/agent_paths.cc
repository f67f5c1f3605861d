/*
 * Computes the agent's socket, runtime, config and key paths from environment variables read
 * afresh on each call, falling back to configDir() when XDG_RUNTIME_DIR yields an empty string.
 * confDir, keysDir, includeGlob and hostsConfPath all build on runtimeDir, so they follow its
 * fallback. The file also locates the user's SSH and systemd files and the running executable, and
 * empties a directory one level deep.
 */
#include "agent_paths.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config.h"
#include "file_util.h"
#include "host_entry.h"

namespace dorv {
namespace {

std::string runtimeBase() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  // Unset and empty both give "", so the callers' empty() checks treat them alike.
  return value == nullptr ? std::string() : std::string(value);
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  // An unset HOME gives "", which is what joinPath then receives.
  return home == nullptr ? "" : home;
}

}  // namespace

std::string agentSocketPath() {
  const std::string base = runtimeBase();
  if (!base.empty()) return joinPath({base, "dorv-agent.sock"});
  return joinPath({configDir(), "agent.sock"});
}

std::string runtimeDir() {
  const std::string base = runtimeBase();
  if (!base.empty()) return joinPath({base, "dorv"});
  return joinPath({configDir(), "run"});
}

std::string confDir() {
  return joinPath({runtimeDir(), "conf.d"});
}

std::string keysDir() {
  return joinPath({runtimeDir(), "keys"});
}

std::string includeGlob() {
  return joinPath({confDir(), "*.conf"});
}

std::vector<std::string> knownHostsPaths() {
  const std::string home = homeDir();
  return {joinPath({home, ".ssh", "known_hosts"}), joinPath({home, ".ssh", "known_hosts2"}),
          "/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
}

std::string hostsConfPath() {
  return joinPath({confDir(), kHostsFileName});
}

Result<std::string> executablePath() {
  std::string path(PATH_MAX, '\0');
  // readlink returns a length and writes no terminating NUL, so the buffer is cut to n bytes
  // below.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return osError("readlink", "/proc/self/exe", errno);
  path.resize(static_cast<std::size_t>(n));
  // A relative result gets the current directory prefixed. If getcwd fails, the relative path is
  // kept as it is.
  if (!path.empty() && path[0] != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
      // getcwd NUL-terminates, so measuring to the NUL drops the PATH_MAX padding.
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

void clearDir(const std::string& path) {
  // closedir runs on every return. opendir fails for a missing path or a regular file, and the
  // function then returns quietly.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    // readdir reports "." and "..", so they are skipped. Hidden files are removed like any other
    // entry.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    (void)std::remove(joinPath({path, entry->d_name}).c_str());
  }
}

}  // namespace dorv
