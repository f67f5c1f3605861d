// Prints the time and memory of one agent reload of a vault holding 1,000
// "ssh_key" records (20 distinct Ed25519 and RSA-3072 keys, alternating), next
// to the listing of the same vault that every reload starts with, measured
// side by side in one process (targets: a warm reload at most 1.3x the
// listing, a cold one 1.6x; a warm one that must pass over every record again
// is printed beside them), then the resident memory over 300 more warm
// reloads (target: flat).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_reload.h"
#include "api_client.h"
#include "bench_support.h"
#include "service.h"
#include "session.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 1000;
constexpr int kDistinctKeysPerType = 10;
constexpr int kRounds = 7;
constexpr int kLongRun = 300;

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/dorv-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  // The runtime directory is a tmpfs on a real system; /dev/shm is one here.
  const std::string runtime = std::filesystem::exists("/dev/shm")
                                  ? std::string(mkdtemp(strdup("/dev/shm/dorv-bench-XXXXXX")))
                                  : dir + "/run";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  Result<bench::BenchAccount> account = bench::benchAccount();
  if (!account) {
    std::fprintf(stderr, "bench: %s\n", account.error().message().c_str());
    return 1;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < kDistinctKeysPerType; ++i) {
    for (const auto& [type, bits] :
         {std::pair<std::string, std::string>{"ed25519", ""}, {"rsa", "3072"}}) {
      Result<std::string> key =
          bench::makeKeyFile(dir + "/" + type + std::to_string(i), type, bits);
      if (!key) return 1;
      keys.push_back(*key);
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    const nlohmann::json payload = {
        {"hostname", "host" + std::to_string(i) + ".example"},
        {"user", "deploy"},
        {"privateKey", keys[static_cast<std::size_t>(i) % keys.size()]}};
    if (Status s =
            bench::addRecord(*account, "ssh_key", "Host " + std::to_string(i), payload.dump());
        !s) {
      std::fprintf(stderr, "bench: %s\n", s.error().message().c_str());
      return 1;
    }
  }

  Config& config = account->config;
  Result<SecureBytes> shared = accountSecret(config);
  if (!shared) return 1;

  std::vector<double> listing, reload, warm, warmPass;
  long rssAfterListing = 0;
  Keyring keyring;
  ReloadCache cache;
  for (int round = 0; round < kRounds; ++round) {
    // The listing's client goes (and its kept connections with it) before the
    // reload starts: the in-process vault serves a few connections at a time,
    // and idle ones held here would make the reload wait for a free one.
    auto start = Clock::now();
    Result<std::vector<credential>> all = fetchListing(config);
    listing.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!all || all->size() != kRecords) return 1;
    if (round == 0) rssAfterListing = maxRssKiB();
    // A cold reload is the agent's first: an empty cache, every distinct key
    // parsed once and hosts.conf checked with the OpenSSH client. A warm one,
    // as the agent's later reloads, parses only the keys whose text changed
    // since the last and checks nothing unchanged.
    // The cold one is a new agent's: its own empty keyring and cache.
    start = Clock::now();
    Keyring coldKeyring;
    ReloadCache fresh;
    Result<Reloaded> count = agentReload(coldKeyring, config, *shared, fresh);
    reload.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (round == 0) {
      // The running agent: its first reload, then one that finds the files it wrote.
      (void)agentReload(keyring, config, *shared, cache);
      (void)agentReload(keyring, config, *shared, cache);
    }
    // A warm reload with nothing changed anywhere, as the agent's refresh
    // mostly finds it; then one after a client emptied the keyring (as
    // `ssh-add -D` does), which takes a whole pass over the records.
    start = Clock::now();
    Result<Reloaded> warmCount = agentReload(keyring, config, *shared, cache);
    warm.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!warmCount || warmCount->count != kRecords) return 1;
    if (!keyring.removeAll()) return 1;
    start = Clock::now();
    Result<Reloaded> passCount = agentReload(keyring, config, *shared, cache);
    warmPass.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!passCount || passCount->count != kRecords) return 1;
    // Records share keys: the keyring holds each distinct key once, but every record counts.
    if (!count || count->count != kRecords) {
      std::fprintf(stderr, "bench: reload failed: %s\n",
                   count ? std::to_string(count->count).c_str() : count.error().message().c_str());
      return 1;
    }
  }
  std::printf("agent reload of %d ssh_key records (Ed25519 and RSA-3072), %d rounds side by side\n",
              kRecords, kRounds);
  std::printf("  listing alone      min %.3f s  median %.3f s\n", bench::minimum(listing),
              bench::median(listing));
  std::printf("  agentReload, cold  min %.3f s  median %.3f s\n", bench::minimum(reload),
              bench::median(reload));
  std::printf("  agentReload, warm  min %.3f s  median %.3f s  (nothing changed)\n",
              bench::minimum(warm), bench::median(warm));
  std::printf("  agentReload, warm  min %.3f s  median %.3f s  (after the keyring was emptied)\n",
              bench::minimum(warmPass), bench::median(warmPass));
  const double minListing = bench::minimum(listing);
  std::printf(
      "  ratio to listing: cold min %.2f median %.2f; warm min %.2f median %.2f; warm after "
      "emptying min %.2f median %.2f  (targets: cold <= 1.6, warm <= 1.3)\n",
      bench::minimum(reload) / minListing, bench::median(reload) / bench::median(listing),
      bench::minimum(warm) / minListing, bench::median(warm) / bench::median(listing),
      bench::minimum(warmPass) / minListing, bench::median(warmPass) / bench::median(listing));
  std::printf("  peak RSS: %ld KiB after the first listing, %ld KiB after the reloads\n",
              rssAfterListing, maxRssKiB());

  // Memory over many warm reloads, as a long-running agent does them.
  std::printf("  resident memory over %d more warm reloads:", kLongRun);
  for (int i = 1; i <= kLongRun; ++i) {
    if (!agentReload(keyring, config, *shared, cache)) return 1;
    if (i == 1 || i % 100 == 0) std::printf(" %ld KiB after %d;", bench::statusKiB("VmRSS"), i);
  }
  std::printf("\n");
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(runtime);
  return 0;
}
