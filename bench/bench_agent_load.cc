// Load on the real `dorv agent` process (--refresh 1, so reloads run all the
// while): 32 concurrent clients x 1,000 mixed requests (list, sign with every
// key type, add with a lifetime, remove), then 10,000 short connect-list-close
// cycles. Prints errors (target 0), latency percentiles, and the agent's
// resident memory and thread count before, during and after (target: back to
// the start within a few MiB, no threads left over).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_keys.h"
#include "agent_client.h"
#include "api_client.h"
#include "base64.h"
#include "config.h"
#include "record_sealer.h"
#include "service.h"
#include "ssh_key.h"
#include "vault_server.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 32;
constexpr int kRequestsPerClient = 1000;
constexpr int kShortCycles = 10000;

pid_t spawn(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readAll(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

struct Usage {
  long rssKiB = 0;
  long threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  return u;
}

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dorvBinary =
      argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path() / "dorv").string();
  char dirTemplate[] = "/tmp/dorv-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  setenv("HOME", (dir + "/home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  std::filesystem::create_directories(dir + "/run");

  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  if (!vault || !(*vault)->start(0)) return 1;
  (*vault)->setLogSink([](const std::string&) {});
  Result<keyPair> user = generateUserKeyPair(), master = generateUserKeyPair();
  apiClient setup = newClient((*vault)->url(), "");
  if (!user || !master ||
      !registerAccount(setup, "bench", "pw", b64encode(user->pub), b64encode(master->pub), "")) {
    return 1;
  }
  Result<tokenResponse> token = login(setup, "bench", "pw");
  if (!token) return 1;

  std::vector<SshKey> vaultKeys;
  for (const auto& [type, bits] : std::vector<std::pair<std::string, std::string>>{
           {"ed25519", ""}, {"rsa", "3072"}, {"ecdsa", "256"}, {"ecdsa", "384"}}) {
    const std::string path = dir + "/" + type + bits;
    std::vector<std::string> keygen = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
    if (!bits.empty()) keygen.insert(keygen.end(), {"-b", bits});
    if (run(keygen) != 0) return 1;
    const std::string text = readAll(path);
    Result<SshKey> key = parsePrivateKey(text, nullptr);
    if (!key) return 1;
    vaultKeys.push_back(*key);
    const nlohmann::json payload = {{"hostname", "h.example"}, {"privateKey", text}};
    Result<devvault::SealedRecord> sealed =
        devvault::sealRecord(user->priv, master->pub, payload.dump());
    if (!sealed) return 1;
    devvault::StoredRecord r{"", "ssh_key",     type + bits,        "",           "",
                             "", sealed->nonce, sealed->ciphertext, sealed->epoch};
    if (!(*vault)->addRecord("bench", r)) return 1;
  }
  std::vector<SshKey> clientKeys;
  for (int i = 0; i < kClients; ++i) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    Result<SshKey> key = SshKey::fromPkey(pkey);
    EVP_PKEY_free(pkey);
    if (!key) return 1;
    clientKeys.push_back(*key);
  }

  Config config;
  config.Server = (*vault)->url();
  config.Username = "bench";
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  config.UserPriv = b64encode(user->priv);
  config.MasterPub = b64encode(master->pub);
  if (!config.save()) return 1;

  const std::string socket = dir + "/run/dorv-agent.sock";
  const pid_t agent = spawn({dorvBinary, "agent", "--refresh", "1"}, dir + "/agent.log");
  for (int i = 0; i < 500 && readAll(dir + "/agent.log").find("press Ctrl-C") == std::string::npos;
       ++i) {
    usleep(10000);
  }
  const Usage before = usageOf(agent);

  std::atomic<long> errors{0};
  std::mutex latencyMutex;
  std::vector<double> latencies;
  Usage during;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const Usage u = usageOf(agent);
      during.rssKiB = std::max(during.rssKiB, u.rssKiB);
      during.threads = std::max(during.threads, u.threads);
      usleep(20000);
    }
  });

  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Result<AgentClient> client = AgentClient::connect(socket);
      if (!client) {
        errors += kRequestsPerClient;
        return;
      }
      std::vector<double> mine;
      const SshKey& own = clientKeys[static_cast<std::size_t>(c)];
      for (int i = 0; i < kRequestsPerClient; ++i) {
        const auto t0 = Clock::now();
        bool ok = true;
        switch (i % 4) {
          case 0:
            ok = client->identities().ok();
            break;
          case 1: {
            const SshKey& k = vaultKeys[static_cast<std::size_t>(i / 4) % vaultKeys.size()];
            ok = client->sign(k.publicBlob(), "data to sign", 0).ok();
            break;
          }
          case 2:
            ok = client->addIdentity(own, "client", 60).ok();
            break;
          case 3:
            // A reload in between takes client keys out; the key may be gone already.
            (void)client->removeIdentity(own.publicBlob());
            break;
        }
        if (!ok) ++errors;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard lock(latencyMutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  const double mixedSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> cycles;
  long cycleErrors = 0;
  for (int i = 0; i < kShortCycles; ++i) {
    const auto t0 = Clock::now();
    Result<AgentClient> client = AgentClient::connect(socket);
    if (!client || !client->identities()) ++cycleErrors;
    cycles.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  sampling = false;
  sampler.join();
  usleep(1500000);  // one more reload, and time for the last threads to end
  const Usage after = usageOf(agent);

  std::printf("dorv agent under load (--refresh 1): %d clients x %d mixed requests in %.2f s\n",
              kClients, kRequestsPerClient, mixedSeconds);
  std::printf("  errors: %ld of %d  (target 0)\n", errors.load(), kClients * kRequestsPerClient);
  std::printf("  latency: p50 %.0f us  p99 %.0f us\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99));
  std::printf("%d short connect-list-close cycles: errors %ld, p50 %.0f us, p99 %.0f us\n",
              kShortCycles, cycleErrors, percentile(cycles, 0.5), percentile(cycles, 0.99));
  std::printf(
      "agent RSS / threads: before %ld KiB / %ld, peak during %ld KiB / %ld, after %ld KiB / %ld\n",
      before.rssKiB, before.threads, during.rssKiB, during.threads, after.rssKiB, after.threads);
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  std::filesystem::remove_all(dir);
  return errors == 0 && cycleErrors == 0 ? 0 : 1;
}
