// Start-up: whole processes timed from the outside, alternated pair by pair
// with their yardsticks. `dorv version`, `dorv help` and `dorv whoami` (which
// need neither the vault nor a key file) beside `ssh -V` (target: at most
// 1.0x), and `dorv ssh` up to the moment it runs ssh (a stand-in that exits
// at once) beside `ssh-add -t` adding the same key to the same agent (target:
// at most 1.5x).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"

using namespace dorv;

constexpr int kPairs = 30;

int main(int argc, char** argv) {
  const std::string dorvBinary = bench::dorvBinary(argc, argv);
  const std::string dir = bench::scratchHome();

  Result<bench::BenchAccount> account = bench::benchAccount();
  if (!account) {
    std::fprintf(stderr, "bench: %s\n", account.error().message().c_str());
    return 1;
  }
  Result<std::string> key = bench::makeKeyFile(dir + "/id", "ed25519");
  if (!key) return 1;
  const nlohmann::json payload = {{"hostname", "bench.invalid"}, {"privateKey", *key}};
  if (!bench::addRecord(*account, "ssh_key", "bench box", payload.dump())) return 1;
  if (!account->config.save()) return 1;

  // `ssh` on PATH is a stand-in that exits at once: what is timed is dorv's
  // way to it (the listing, opening the record, the key into the agent, and
  // out again when the stand-in ends).
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_symlink("/bin/true", dir + "/bin/ssh");
  const std::string agentSocket = dir + "/agent.sock";
  const pid_t agent = bench::spawnProgram({"ssh-agent", "-D", "-a", agentSocket});
  for (int i = 0; i < 200 && access(agentSocket.c_str(), F_OK) != 0; ++i) usleep(10000);
  setenv("SSH_AUTH_SOCK", agentSocket.c_str(), 1);

  std::printf("start-up, %d pairs alternated\n", kPairs);
  bool ok = true;
  for (const char* command : {"version", "help", "whoami"}) {
    ok = bench::compareAlternated(std::string("dorv ") + command, {dorvBinary, command}, "ssh -V",
                                  {"ssh", "-V"}, kPairs, 1.0) &&
         ok;
  }
  const std::string path = dir + "/bin:" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  ok = bench::compareAlternated("dorv ssh (to exec ssh)",
                                {dorvBinary, "ssh", "bench box", "--ttl", "60"}, "ssh-add -t",
                                {"ssh-add", "-q", "-t", "60", dir + "/id"}, kPairs, 1.5) &&
       ok;

  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
