// Signatures per second through an agent socket: this program's agent server
// next to OpenSSH's ssh-agent holding the same keys, with one connection and
// with 8 concurrent ones, for Ed25519 and RSA-3072 keys. The figure is the
// ratio to ssh-agent (target: at least 1.0). Then Ed25519 on one core, client
// and agent together, beside `openssl speed ed25519` on the same core
// (target: at least 0.90 of it).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_client.h"
#include "agent_socket.h"
#include "bench_support.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

// Signatures per second over `connections` connections for 2 seconds.
double signaturesPerSecond(const std::string& socket, const std::string& blob, int connections) {
  std::atomic<long> count{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Result<AgentClient> client = AgentClient::connect(socket);
      if (!client) return;
      while (!stop) {
        if (client->sign(blob, "benchmark data to sign", 0).ok()) ++count;
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& t : threads) t.join();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Ed25519 signatures per second with the client and the agent on CPU 0 alone,
// one connection: what the child started with kOneCoreFlag prints.
constexpr const char* kOneCoreFlag = "--ed25519-one-core";

int oneCoreEd25519(const std::string& parent) {
  std::string dirTemplate = parent + "/one-core-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate.data());
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  Keyring keyring;
  Result<std::unique_ptr<AgentListener>> listener = AgentListener::listen(dir + "/one-core.sock");
  if (!listener) return 1;
  std::thread server([&] { (*listener)->serve(keyring, [](int, const std::string&) {}); });
  Result<std::string> text = bench::makeKeyFile(dir + "/one-core-key", "ed25519");
  Result<SshKey> key = text ? parsePrivateKey(*text, nullptr) : Result<SshKey>(text.error());
  Result<AgentClient> client = AgentClient::connect(dir + "/one-core.sock");
  if (!key || !client || !client->addIdentity(*key, "bench", 0)) return 1;
  std::printf("%.0f\n", signaturesPerSecond(dir + "/one-core.sock", key->publicBlob(), 1));
  (*listener)->close();
  server.join();
  return 0;
}

// The last number of a line of `openssl speed ed25519`: "... sign/s verify/s".
double opensslSignsPerSecond(const std::string& output) {
  const std::size_t line = output.find("(Ed25519)");
  if (line == std::string::npos) return 0;
  std::istringstream fields(output.substr(line + 9));
  std::string signTime, verifyTime;
  double signs = 0;
  fields >> signTime >> verifyTime >> signs;
  return signs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == kOneCoreFlag) return oneCoreEd25519(argv[2]);
  char dirTemplate[] = "/tmp/dorv-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string ours = dir + "/dorv.sock", theirs = dir + "/ssh-agent.sock";

  Keyring keyring;
  Result<std::unique_ptr<AgentListener>> listener = AgentListener::listen(ours);
  if (!listener) return 1;
  std::thread server([&] { (*listener)->serve(keyring, [](int, const std::string&) {}); });
  const pid_t agentPid = bench::spawnProgram({"ssh-agent", "-D", "-a", theirs});
  for (int i = 0; i < 200 && access(theirs.c_str(), F_OK) != 0; ++i) usleep(10000);

  std::printf("%-10s %-12s %14s %14s %8s\n", "key", "connections", "dorv sig/s", "ssh-agent sig/s",
              "ratio");
  for (const auto& [type, bits] :
       {std::pair<std::string, std::string>{"ed25519", ""}, {"rsa", "3072"}}) {
    const std::string path = dir + "/" + type;
    std::vector<std::string> keygen = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
    if (!bits.empty()) keygen.insert(keygen.end(), {"-b", bits});
    if (bench::runProgram(keygen) != 0) return 1;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    Result<SshKey> key = parsePrivateKey(text.str(), nullptr);
    if (!key) return 1;
    for (const std::string& socket : {ours, theirs}) {
      Result<AgentClient> client = AgentClient::connect(socket);
      if (!client || !client->addIdentity(*key, "bench", 0)) return 1;
    }
    for (int connections : {1, 8}) {
      const double a = signaturesPerSecond(ours, key->publicBlob(), connections);
      const double b = signaturesPerSecond(theirs, key->publicBlob(), connections);
      std::printf("%-10s %-12d %14.0f %14.0f %8.2f\n", (type + bits).c_str(), connections, a, b,
                  a / b);
    }
  }
  kill(agentPid, SIGTERM);
  waitpid(agentPid, nullptr, 0);
  (*listener)->close();
  server.join();

  // Whole processes alternated pair by pair, each on CPU 0 alone.
  std::vector<double> ratios;
  for (int round = 0; round < 3; ++round) {
    if (bench::runProgram({argv[0], kOneCoreFlag, dir}, dir + "/ours.txt") != 0) return 1;
    const double ourRate = std::atof(bench::readWholeFile(dir + "/ours.txt").c_str());
    if (bench::runProgram({"taskset", "-c", "0", "openssl", "speed", "-seconds", "2", "ed25519"},
                          dir + "/openssl.txt") != 0) {
      return 1;
    }
    const double theirRate = opensslSignsPerSecond(bench::readWholeFile(dir + "/openssl.txt"));
    std::printf(
        "ed25519 on one core, one connection: dorv %.0f sig/s, openssl speed %.0f sign/s, "
        "ratio %.2f\n",
        ourRate, theirRate, theirRate > 0 ? ourRate / theirRate : 0);
    ratios.push_back(theirRate > 0 ? ourRate / theirRate : 0);
  }
  std::printf("  median ratio to openssl speed %.2f  (target >= 0.90)\n", bench::median(ratios));
  std::filesystem::remove_all(dir);
  return 0;
}
