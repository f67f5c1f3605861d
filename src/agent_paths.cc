#include "agent_paths.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config.h"

namespace dorv {
namespace {

std::string runtimeBase() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  return value == nullptr ? std::string() : std::string(value);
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

void clearDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    (void)std::remove(joinPath({path, entry->d_name}).c_str());
  }
}

}  // namespace dorv
