// Load on the real `dorv agent` process (--refresh 1, so reloads run all the
// while): 32 concurrent clients x 1,000 mixed requests (list, sign with every
// key type, add with a lifetime, remove), then 10,000 short connect-list-close
// cycles. Prints errors (target 0), latency percentiles, and the agent's
// resident memory and thread count before, during and after (target: back to
// the start within a few MiB, no threads left over).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_client.h"
#include "bench_support.h"
#include "ssh_key.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

// Thirty-two clients each send 1,000 requests, 32,000 in all; the request kinds rotate, so each
// client sends 250 of each kind.
constexpr int kClients = 32;
constexpr int kRequestsPerClient = 1000;
constexpr int kShortCycles = 10000;

// Both fields stay 0 when the status file cannot be read or lacks the line, as it does once the
// process is gone.
struct Usage {
  long rssKiB = 0;
  long threads = 0;
};

// Reads the kernel's per-process status text for `pid`, taking VmRSS (reported in kB) and the
// Threads count.
Usage usageOf(pid_t pid) {
  Usage u;
  std::istringstream status(bench::readWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // `rfind(prefix, 0) == 0` is a prefix test; the offset skips the label ("VmRSS:" is 6
    // characters, "Threads:" 8), and atol skips the spaces and stops at the " kB" unit.
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  return u;
}

// Sorts the caller's vector in place and takes the lower nearest rank: for 32,000 latencies at p =
// 0.99 the index is floor(0.99 × 31,999) = 31,679; the empty check comes first, so `size() - 1`
// never wraps.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dorvBinary = bench::dorvBinary(argc, argv);
  const std::string dir = bench::scratchHome();
  // The agent started below inherits this runtime directory, and the socket path below is looked
  // for under it.
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  std::filesystem::create_directories(dir + "/run");

  Result<bench::BenchAccount> account = bench::benchAccount();
  if (!account) return 1;

  std::vector<SshKey> vaultKeys;
  // Four vault keys, one record each, named type plus bits ("ed25519", "rsa3072", "ecdsa256",
  // "ecdsa384"), so signing exercises every key type.
  for (const auto& [type, bits] : std::vector<std::pair<std::string, std::string>>{
           {"ed25519", ""}, {"rsa", "3072"}, {"ecdsa", "256"}, {"ecdsa", "384"}}) {
    Result<std::string> text = bench::makeKeyFile(dir + "/" + type + bits, type, bits);
    if (!text) return 1;
    Result<SshKey> key = parsePrivateKey(*text, nullptr);
    if (!key) return 1;
    vaultKeys.push_back(*key);
    const nlohmann::json payload = {{"hostname", "h.example"}, {"privateKey", *text}};
    if (!bench::addRecord(*account, "ssh_key", type + bits, payload.dump())) return 1;
  }
  std::vector<SshKey> clientKeys;
  // One fresh key per client thread, so one client's add and remove never touch another client's
  // key.
  for (int i = 0; i < kClients; ++i) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    Result<SshKey> key = SshKey::fromPkey(pkey);
    EVP_PKEY_free(pkey);
    if (!key) return 1;
    clientKeys.push_back(*key);
  }

  Config& config = account->config;
  // Saved before the agent starts, so the agent can read the account's settings.
  if (!config.save()) return 1;

  const std::string socket = dir + "/run/dorv-agent.sock";
  const pid_t agent =
      bench::spawnProgram({dorvBinary, "agent", "--refresh", "1"}, dir + "/agent.log");
  // Waits at most 500 × 10 ms = 5 s for the agent's ready line, then goes on whether or not it
  // appeared.
  for (int i = 0; i < 500 && bench::readWholeFile(dir + "/agent.log").find("press Ctrl-C") ==
                                 std::string::npos;
       ++i) {
    usleep(10000);
  }
  const Usage before = usageOf(agent);

  std::atomic<long> errors{0};
  std::mutex latencyMutex;
  std::vector<double> latencies;
  // Written only by the sampler thread and read only after it is joined; the max calls keep the
  // peak seen.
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
    // `c` is captured by value because the loop variable changes while the threads run; everything
    // else is shared by reference.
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
            // Rotates through the vault keys: i = 1, 5, 9, 13, 17 use keys 0, 1, 2, 3, 0.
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
        // A failed request still has its latency recorded.
        if (!ok) ++errors;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      // Each thread collects into its own vector and merges once, so the mutex is taken once per
      // client, not once per request.
      std::lock_guard lock(latencyMutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  const double mixedSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> cycles;
  long cycleErrors = 0;
  // Sequential, on this thread alone; each timing includes the connect, and the client is
  // destroyed at the end of every iteration.
  for (int i = 0; i < kShortCycles; ++i) {
    const auto t0 = Clock::now();
    Result<AgentClient> client = AgentClient::connect(socket);
    if (!client || !client->identities()) ++cycleErrors;
    cycles.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Sampling stops here, so the peak covers only the two load phases and not the settling time
  // after them.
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
  // Nonzero if any mixed request or short cycle failed.
  return errors == 0 && cycleErrors == 0 ? 0 : 1;
}
