// Start-up: whole processes timed from the outside, alternated pair by pair
// with their yardsticks. `dorv version`, `dorv help` and `dorv whoami` (which
// need neither the vault nor a key file) beside `ssh -V` (target: at most
// 1.0x), and `dorv ssh` up to the moment it runs ssh (a stand-in that exits
// at once) beside `ssh-add -t` adding the same key to the same agent (target:
// at most 1.5x).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPairs = 30;

double secondsToRun(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  if (bench::runProgram(argv) < 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare(const std::string& name, const std::vector<std::string>& ours,
             const std::vector<std::string>& yardstick, const std::string& yardstickName,
             double target) {
  std::vector<double> a, b, ratios;
  for (int i = 0; i < kPairs; ++i) {
    a.push_back(secondsToRun(ours));
    b.push_back(secondsToRun(yardstick));
    ratios.push_back(a.back() / b.back());
  }
  std::printf(
      "%-26s median %6.2f ms   %-22s median %6.2f ms   ratio min %.2f median %.2f  "
      "(target <= %.1f)\n",
      name.c_str(), bench::median(a) * 1000, yardstickName.c_str(), bench::median(b) * 1000,
      bench::minimum(ratios), bench::median(ratios), target);
}

}  // namespace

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
  compare("dorv version", {dorvBinary, "version"}, {"ssh", "-V"}, "ssh -V", 1.0);
  compare("dorv help", {dorvBinary, "help"}, {"ssh", "-V"}, "ssh -V", 1.0);
  compare("dorv whoami", {dorvBinary, "whoami"}, {"ssh", "-V"}, "ssh -V", 1.0);
  const std::string path = dir + "/bin:" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  compare("dorv ssh (to exec ssh)", {dorvBinary, "ssh", "bench box", "--ttl", "60"},
          {"ssh-add", "-q", "-t", "60", dir + "/id"}, "ssh-add -t", 1.5);

  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
