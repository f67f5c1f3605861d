// Prints the time and memory of one agent reload of a vault holding 1,000
// "ssh_key" records (Ed25519 and RSA-3072 keys, alternating), next to the
// listing of the same vault that every reload starts with, measured side by
// side in one process. Target: a reload takes at most 2x the listing.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_keys.h"
#include "agent_reload.h"
#include "api_client.h"
#include "base64.h"
#include "record_crypto.h"
#include "record_sealer.h"
#include "service.h"
#include "vault_server.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 1000;
constexpr int kDistinctKeysPerType = 10;
constexpr int kRounds = 7;

int run(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  if (!vault || !(*vault)->start(0)) {
    std::fprintf(stderr, "bench: no vault\n");
    return 1;
  }
  (*vault)->setLogSink([](const std::string&) {});
  Result<keyPair> user = generateUserKeyPair(), master = generateUserKeyPair();
  if (!user || !master) return 1;
  apiClient setup = newClient((*vault)->url(), "");
  if (!registerAccount(setup, "bench", "pw", b64encode(user->pub), b64encode(master->pub), "")) {
    std::fprintf(stderr, "bench: registration failed\n");
    return 1;
  }
  Result<tokenResponse> token = login(setup, "bench", "pw");
  if (!token) return 1;

  std::vector<std::string> keys;
  for (int i = 0; i < kDistinctKeysPerType; ++i) {
    for (const auto& [type, bits] :
         {std::pair<std::string, std::string>{"ed25519", ""}, {"rsa", "3072"}}) {
      const std::string path = dir + "/" + type + std::to_string(i);
      std::vector<std::string> keygen = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
      if (!bits.empty()) keygen.insert(keygen.end(), {"-b", bits});
      if (run(keygen) != 0) return 1;
      std::stringstream text;
      text << std::ifstream(path).rdbuf();
      keys.push_back(text.str());
    }
  }
  for (int i = 0; i < kRecords; ++i) {
    const nlohmann::json payload = {
        {"hostname", "host" + std::to_string(i) + ".example"},
        {"user", "deploy"},
        {"privateKey", keys[static_cast<std::size_t>(i) % keys.size()]}};
    Result<devvault::SealedRecord> sealed =
        devvault::sealRecord(user->priv, master->pub, payload.dump());
    if (!sealed) {
      std::fprintf(stderr, "bench: %s\n", sealed.error().message().c_str());
      return 1;
    }
    devvault::StoredRecord r;
    r.type = "ssh_key";
    r.title = "Host " + std::to_string(i);
    r.nonce = sealed->nonce;
    r.ciphertext = sealed->ciphertext;
    r.epoch = sealed->epoch;
    if (!(*vault)->addRecord("bench", r)) return 1;
  }

  Config config;
  config.Server = (*vault)->url();
  config.Username = "bench";
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  config.UserPriv = b64encode(user->priv);
  config.MasterPub = b64encode(master->pub);
  Result<SecureBytes> shared = deriveSus(user->priv, master->pub);
  if (!shared) return 1;

  std::vector<double> listing, reload, warm;
  long rssAfterListing = 0;
  Keyring keyring;
  ReloadCache cache;
  for (int round = 0; round < kRounds; ++round) {
    apiClient client = newClient(config.Server, config.Token);
    auto start = Clock::now();
    Result<std::vector<credential>> all = listCredentials(client);
    listing.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!all || all->size() != kRecords) return 1;
    if (round == 0) rssAfterListing = maxRssKiB();
    // A cold reload parses every key; a warm one, as the agent's later
    // reloads, only those whose text changed since the last.
    start = Clock::now();
    Result<int> count = agentReload(keyring, config, *shared);
    reload.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (round == 0) (void)agentReload(keyring, config, *shared, &cache);
    start = Clock::now();
    Result<int> warmCount = agentReload(keyring, config, *shared, &cache);
    warm.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!warmCount || *warmCount != kRecords) return 1;
    // Records share keys: the keyring holds each distinct key once, but every record counts.
    if (!count || *count != kRecords) {
      std::fprintf(stderr, "bench: reload failed: %s\n",
                   count ? std::to_string(*count).c_str() : count.error().message().c_str());
      return 1;
    }
  }
  std::printf("agent reload of %d ssh_key records (Ed25519 and RSA-3072), %d rounds side by side\n",
              kRecords, kRounds);
  std::printf("  listing alone      min %.3f s  median %.3f s\n",
              *std::min_element(listing.begin(), listing.end()), median(listing));
  std::printf("  agentReload, cold  min %.3f s  median %.3f s\n",
              *std::min_element(reload.begin(), reload.end()), median(reload));
  std::printf("  agentReload, warm  min %.3f s  median %.3f s\n",
              *std::min_element(warm.begin(), warm.end()), median(warm));
  const double minListing = *std::min_element(listing.begin(), listing.end());
  std::printf(
      "  ratio to listing: cold min %.2f median %.2f; warm min %.2f median %.2f  (target <= 2)\n",
      *std::min_element(reload.begin(), reload.end()) / minListing,
      median(reload) / median(listing), *std::min_element(warm.begin(), warm.end()) / minListing,
      median(warm) / median(listing));
  std::printf("  peak RSS: %ld KiB after the first listing, %ld KiB after the reloads\n",
              rssAfterListing, maxRssKiB());
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(runtime);
  return 0;
}
