/*
 * Tests the agent path table with XDG_RUNTIME_DIR set, set with trailing slashes, set with dot
 * segments, empty and unset, while HOME and XDG_CONFIG_HOME are pinned so the fallback lands under
 * /h/.config/dorv. Further tests show that a change to the environment shows in the very next
 * call. They also show that clearDir removes one level of files, links and empty directories, and
 * ignores paths it cannot open.
 */
#include "agent_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/process.h"

namespace dorv {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::writeTextFile;

// Trailing slashes and "." or ".." segments are cleaned away, and an empty XDG_RUNTIME_DIR gives
// the same paths as an unset one.
TEST(AgentPaths, FollowTheRuntimeDirectoryOrTheConfigurationDirectory) {
  const struct {
    std::optional<std::string> runtime;
    std::string socket, run, conf, keys, glob;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000/dorv-agent.sock", "/run/user/1000/dorv",
       "/run/user/1000/dorv/conf.d", "/run/user/1000/dorv/keys",
       "/run/user/1000/dorv/conf.d/*.conf"},
      {"/run/user/1000//", "/run/user/1000/dorv-agent.sock", "/run/user/1000/dorv",
       "/run/user/1000/dorv/conf.d", "/run/user/1000/dorv/keys",
       "/run/user/1000/dorv/conf.d/*.conf"},
      {"/run/./x/../user", "/run/user/dorv-agent.sock", "/run/user/dorv", "/run/user/dorv/conf.d",
       "/run/user/dorv/keys", "/run/user/dorv/conf.d/*.conf"},
      {"", "/h/.config/dorv/agent.sock", "/h/.config/dorv/run", "/h/.config/dorv/run/conf.d",
       "/h/.config/dorv/run/keys", "/h/.config/dorv/run/conf.d/*.conf"},
      {std::nullopt, "/h/.config/dorv/agent.sock", "/h/.config/dorv/run",
       "/h/.config/dorv/run/conf.d", "/h/.config/dorv/run/keys",
       "/h/.config/dorv/run/conf.d/*.conf"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", "/h");
    // With XDG_CONFIG_HOME unset, configDir falls back to HOME, as the expected /h/.config/dorv
    // paths show.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    const std::string label = c.runtime.value_or("(unset)");
    EXPECT_EQ(agentSocketPath(), c.socket) << label;
    EXPECT_EQ(runtimeDir(), c.run) << label;
    EXPECT_EQ(confDir(), c.conf) << label;
    EXPECT_EQ(keysDir(), c.keys) << label;
    EXPECT_EQ(includeGlob(), c.glob) << label;
  }
}

TEST(AgentPaths, AreComputedAfreshOnEveryCall) {
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", "/a");
  EXPECT_EQ(agentSocketPath(), "/a/dorv-agent.sock");
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  // With XDG_RUNTIME_DIR gone, the paths switch to XDG_CONFIG_HOME's /c/dorv on the very next
  // call.
  env.set("XDG_CONFIG_HOME", "/c");
  EXPECT_EQ(agentSocketPath(), "/c/dorv/agent.sock");
  EXPECT_EQ(includeGlob(), "/c/dorv/run/conf.d/*.conf");
}

TEST(ClearDir, RemovesFilesLinksAndEmptyDirectoriesButKeepsFullOnes) {
  TempDir dir;
  // The link's target lives outside d, so the test can check that removing the link leaves the
  // target.
  const std::string target = dir / "target";
  writeTextFile(target, "kept");
  const std::string d = dir / "d";
  writeTextFile(d + "/a.pub", "a");
  writeTextFile(d + "/.hidden", "h");
  // writeTextFile evidently creates the missing "full" directory, which keeps one entry and so
  // must survive.
  writeTextFile(d + "/full/inner", "i");
  std::filesystem::create_directory(d + "/empty");
  std::filesystem::create_symlink(target, d + "/link");
  clearDir(d);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    left.push_back(e.path().filename());
  }
  // Only "full" remains: the dotfile, the regular file, the empty directory and the link are all
  // removed.
  EXPECT_EQ(left, std::vector<std::string>{"full"});
  EXPECT_TRUE(std::filesystem::exists(d + "/full/inner"));
  EXPECT_TRUE(std::filesystem::exists(target));  // the link went, not its target
}

TEST(ClearDir, IgnoresWhatItCannotRead) {
  TempDir dir;
  clearDir(dir / "missing");
  writeTextFile(dir / "file", "x");
  // A regular file is passed as the directory: opendir fails and the file is left untouched.
  clearDir(dir / "file");
  EXPECT_TRUE(std::filesystem::exists(dir / "file"));
}

}  // namespace
}  // namespace dorv
