// The fixture of the agent's end-to-end tests: the real `dorv agent` process
// with its own runtime directory, and the OpenSSH tools pointed at its socket.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "support/agent_fixture.h"
#include "support/ssh_keys.h"

namespace dorv::testing {

// Looks a key up by name in generatedKeys() and returns a reference to it; an unknown name throws
// runtime_error, which fails the test that asked.
inline const GeneratedKey& keyNamed(const std::string& name) {
  for (const auto& k : generatedKeys()) {
    if (k.name == name) return k;
  }
  throw std::runtime_error("no generated key " + name);
}

// Polls every 20 ms, seconds * 50 times (500 for the default 10 s), then checks once more, so a
// condition that turns true at the deadline still counts and seconds 0 still checks once.
inline bool eventually(const std::function<bool()>& condition, double seconds = 10) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (condition()) return true;
    usleep(20000);
  }
  return condition();
}

class Agent : public DorvE2E {
 protected:
  // Each test starts with alice registered and XDG_RUNTIME_DIR on its own fresh directory.
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
    setRuntime(runtime_.path());
  }

  // The socket and dorv directory follow dir; call it before startAgent, which hands env_ to the
  // new process, and call it again to move a test to another directory.
  void setRuntime(const std::string& dir) {
    env_["XDG_RUNTIME_DIR"] = dir;
    socket_ = dir + "/dorv-agent.sock";
    run_ = dir + "/dorv";
  }

  std::string addKeyRecord(const std::string& title, const GeneratedKey& key,
                           nlohmann::json members = nlohmann::json::object()) {
    members["privateKey"] = readTextFile(key.path);
    return addRecord("ssh_key", title, members.dump());
  }

  // Starts `dorv agent args...` and waits for its status lines.
  std::unique_ptr<BackgroundProcess> startAgent(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {DORV_BINARY, "agent"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Removes the last agent's output so that its old status line cannot end the wait early.
    unlink(output().c_str());
    auto p = std::make_unique<BackgroundProcess>(argv, env_, output());
    // The wait also ends if the process exits, so a failed start returns at once with its reason
    // left in output().
    EXPECT_TRUE(eventually([&] {
      return readTextFile(output()).find("press Ctrl-C to stop\n") != std::string::npos ||
             !p->running();
    }));
    return p;
  }

  std::string output() const { return home_ / "agent.out"; }
  std::string hostsConf() const { return run_ + "/conf.d/hosts.conf"; }
  std::string keyFile(const std::string& alias) const { return run_ + "/keys/" + alias + ".pub"; }

  ProcessResult sshAdd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ssh-add"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runWithAgent(socket_, argv);
  }
  // Any nonzero exit, such as an empty keyring's, reads as no keys.
  std::vector<std::string> served() {
    ProcessResult r = sshAdd({"-L"});
    return r.exitCode == 0 ? lines(r.out) : std::vector<std::string>{};
  }

  // The exact start-up text the agent writes to output() when it serves count keys.
  std::string statusLines(int count) const {
    return "dorv agent: loaded " + std::to_string(count) + " SSH key(s)\nlistening on " + socket_ +
           "\nssh config: add to ~/.ssh/config (once):  Include " + run_ +
           "/conf.d/*.conf\npress Ctrl-C to stop\n";
  }

  TempDir runtime_;
  std::string socket_, run_;
};

}  // namespace dorv::testing
