// Prints the time of listing 10,000 records (100 pages of 100) from the
// development vault on loopback, next to the floor: the same 100 pages fetched
// by the curl command over one kept-alive connection. Target ratio: <= 1.2.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api_client.h"
#include "service.h"
#include "vault_server.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

double curlFloor(const std::string& base, const std::string& token) {
  std::vector<std::string> args = {"curl", "-s", "--fail", "-H", "Authorization: Bearer " + token};
  for (int page = 1; page <= 100; ++page) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(base + "/api/credential/?page=" + std::to_string(page) + "&pageLimit=100");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  if (!vault || !(*vault)->start(0)) return 1;
  (*vault)->setLogSink([](const std::string&) {});
  apiClient setup = newClient((*vault)->url(), "");
  const std::string key(43, 'A');
  if (!registerAccount(setup, "bench", "pw", key, key, "")) return 1;
  Result<tokenResponse> token = login(setup, "bench", "pw");
  if (!token) return 1;
  for (int i = 0; i < 10000; ++i) {
    devvault::StoredRecord r;
    r.type = "login";
    r.title = "record " + std::to_string(i);
    r.url = "https://example.com/" + std::to_string(i);
    r.nonce = std::string(32, 'N');
    r.ciphertext = std::string(400, 'C');
    r.epoch = 1;
    if (!(*vault)->addRecord("bench", r)) return 1;
  }

  const int rounds = 5;
  double ours = 0, floor = 0;
  for (int i = 0; i < rounds; ++i) {
    apiClient client = newClient((*vault)->url(), token->Token);
    const auto start = Clock::now();
    Result<std::vector<credential>> all = listCredentials(client);
    ours += std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    if (!all || all->size() != 10000) {
      std::fprintf(stderr, "bench: listing failed\n");
      return 1;
    }
    const double f = curlFloor((*vault)->url(), token->Token);
    if (f < 0) {
      std::fprintf(stderr, "bench: curl failed\n");
      return 1;
    }
    floor += f / rounds;
  }
  std::printf("listing 10,000 records in 100 pages, mean of %d runs\n", rounds);
  std::printf("  listCredentials   %.3f s\n", ours);
  std::printf("  curl, one connection (floor, includes curl's start-up)  %.3f s\n", floor);
  std::printf("  ratio %.2f  (target <= 1.2)\n", ours / floor);
  return 0;
}
