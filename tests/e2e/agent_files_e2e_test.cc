// The agent's own files and directories, tampered with behind its back by a
// local program: links, FIFOs, devices and modes. Whatever is put there, the
// agent neither follows a link out of its directory nor blocks, and it puts
// its files right at the next reload.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "e2e/agent_e2e_fixture.h"
#include "support/ssh_keys.h"
#include "text.h"

namespace dorv::testing {
namespace {

struct Entry {
  bool regular = false;
  mode_t mode = 0;
  std::string text;
  bool operator==(const Entry&) const = default;
};

Entry entryAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, static_cast<mode_t>(st.st_mode & 07777), readTextFile(path)};
}

class AgentFiles : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    addKeyRecord("web", keyNamed("ed25519-openssh"));
    // Another program's directory, which a link may point at.
    writeTextFile(outside_ / "web.pub", "not the agent's\n");
    writeTextFile(outside_ / "precious.txt", "keep me\n");
  }

  std::vector<std::string> outsideNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside_.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(outsideNames(), (std::vector<std::string>{"precious.txt", "web.pub"}));
    EXPECT_EQ(readTextFile(outside_ / "web.pub"), "not the agent's\n");
  }
  bool isLink(const std::string& path) const {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  void replaceByLink(const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directory_symlink(outside_.path(), path);
  }

  TempDir outside_;
};

// A link put in place of the runtime directory or its keys directory is never
// written through or cleared out: at the next reload the link is replaced by a
// directory (and the agent says so); at exit nothing is removed through it.
TEST_F(AgentFiles, ALinkInPlaceOfADirectoryIsNeverFollowed) {
  for (const std::string sub : {"", "/keys"}) {
    for (const bool reload : {true, false}) {
      SCOPED_TRACE((sub.empty() ? "runtime directory" : sub) + (reload ? ", reloaded" : ""));
      auto agent = startAgent({"--refresh", "0"});
      const Entry key = entryAt(keyFile("web"));
      ASSERT_TRUE(key.regular);
      replaceByLink(run_ + sub);
      if (reload) {
        agent->signal(SIGHUP);
        ASSERT_TRUE(eventually([&] { return entryAt(keyFile("web")) == key; }));
        EXPECT_FALSE(isLink(run_ + sub));
        // A reload's notes are printed once it has ended, after its files.
        const std::string note =
            quote(run_ + sub) + " was a symbolic link; replaced by a directory\n";
        EXPECT_TRUE(eventually([&] {
          return readTextFile(output()).find(note) != std::string::npos;
        })) << readTextFile(output());
      }
      expectOutsideUntouched();
      agent->signal(SIGTERM);
      EXPECT_EQ(agent->wait(), 0);
      expectOutsideUntouched();
      std::filesystem::remove_all(run_);
    }
  }
}

// What a local program may put in place of one of the agent's files, each a
// row: the next reload writes the file again as a regular file with the text
// and mode it had, without blocking on a FIFO, reading a device without end
// or following a link; and the agent still stops at once.
TEST_F(AgentFiles, AnythingPutInPlaceOfAFileIsWrittenAgain) {
  auto agent = startAgent({"--refresh", "0"});
  const std::string key = keyFile("web"), hosts = hostsConf();
  const Entry keyEntry = entryAt(key), hostsEntry = entryAt(hosts);
  ASSERT_TRUE(keyEntry.regular && hostsEntry.regular);
  EXPECT_EQ(keyEntry.mode, 0644u);
  EXPECT_EQ(hostsEntry.mode, 0600u);

  const auto fifo = [](const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  };
  const auto linkTo = [](const std::string& target) {
    return [target](const std::string& path) {
      std::filesystem::remove(path);
      std::filesystem::create_symlink(target, path);
    };
  };
  writeTextFile(outside_ / "copy.pub", keyEntry.text);
  const struct {
    std::string name;
    std::string path;
    std::function<void(const std::string&)> tamper;
  } cases[] = {
      {"hosts.conf made a FIFO", hosts, fifo},
      {"key file made a FIFO", key, fifo},
      {"key file linked to /dev/zero", key, linkTo("/dev/zero")},
      {"hosts.conf linked to /dev/zero", hosts, linkTo("/dev/zero")},
      {"key file linked to a copy with its text", key, linkTo(outside_ / "copy.pub")},
      {"hosts.conf made mode 0666", hosts,
       [](const std::string& path) { chmod(path.c_str(), 0666); }},
      {"key file made mode 0600", key, [](const std::string& path) { chmod(path.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper(c.path);
    agent->signal(SIGHUP);
    EXPECT_TRUE(
        eventually([&] { return entryAt(key) == keyEntry && entryAt(hosts) == hostsEntry; }));
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(served().size(), 1u);
  }
  EXPECT_EQ(readTextFile(outside_ / "copy.pub"), keyEntry.text);

  // A FIFO left in place at the end: stopping still ends the agent at once.
  fifo(hosts);
  agent->signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return entryAt(hosts) == hostsEntry; }));
  fifo(key);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
}

}  // namespace
}  // namespace dorv::testing
