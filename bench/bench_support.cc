/*
 * Starts the benchmarks' child processes with posix_spawnp, their output sent to a file, and times
 * them by wall clock, alone or paired against a yardstick; it also builds a logged-in "bench"
 * account on an in-memory development vault. spawnProgram underlies runProgram, which underlies
 * secondsToRun, compareAlternated and makeKeyFile. addRecord needs an account from benchAccount,
 * whose user private key and master public key seal each payload. scratchHome changes HOME in this
 * process's environment, and every child spawned after it inherits that.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api_client.h"
#include "base64.h"
#include "record_sealer.h"
#include "service.h"

namespace dorv::bench {

pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& output,
                   const std::string& input) {
  // posix_spawnp wants non-const char* arguments, so a local copy supplies them, and it outlives
  // the spawn call.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input file the child keeps this process's standard input.
  if (!input.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  }
  // Truncated on every run, so the file afterwards holds only the latest run's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so the output file is opened first; standard error then becomes a
  // second descriptor for that same file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int runProgram(const std::vector<std::string>& argv, const std::string& output,
               const std::string& input) {
  const pid_t pid = spawnProgram(argv, output, input);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit statuses run from 0 to 255, so -1 marks a death by signal just as it marks a failed
  // spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double secondsToRun(const std::vector<std::string>& argv, const std::string& output,
                    const std::string& input) {
  const auto start = std::chrono::steady_clock::now();
  // Spawning and waiting are inside the timing, and any nonzero exit yields -1, which callers
  // treat as failure.
  if (runProgram(argv, output, input) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool compareAlternated(const std::string& name, const std::vector<std::string>& ours,
                       const std::string& yardstickName, const std::vector<std::string>& yardstick,
                       int pairs, double target) {
  std::vector<double> a, b, ratios;
  // Each pair runs ours first and the yardstick right after, and a ratio is taken per pair, so a
  // slow moment mostly hits both halves of one pair: 12 ms over 4 ms gives 3.0.
  for (int i = 0; i < pairs; ++i) {
    a.push_back(secondsToRun(ours));
    b.push_back(secondsToRun(yardstick));
    if (a.back() < 0 || b.back() < 0) {
      std::fprintf(stderr, "bench: a run of %s or %s failed\n", name.c_str(),
                   yardstickName.c_str());
      return false;
    }
    ratios.push_back(a.back() / b.back());
  }
  std::printf(
      "%-30s median %8.2f ms   %-30s median %8.2f ms   ratio min %.3f median %.3f  "
      "(target <= %.2f)\n",
      name.c_str(), median(a) * 1000, yardstickName.c_str(), median(b) * 1000, minimum(ratios),
      median(ratios), target);
  return true;
}

std::string readWholeFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

Result<std::string> makeKeyFile(const std::string& path, const std::string& type,
                                const std::string& bits) {
  std::vector<std::string> keygen = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path};
  if (!bits.empty()) keygen.insert(keygen.end(), {"-b", bits});
  if (runProgram(keygen) != 0) return Error("ssh-keygen -t " + type + " failed");
  return readWholeFile(path);
}

std::string dorvBinary(int argc, char** argv) {
  return argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path() / "dorv").string();
}

std::string scratchHome() {
  char dirTemplate[] = "/tmp/dorv-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  setenv("HOME", (dir + "/home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  return dir;
}

long statusKiB(const char* field) {
  // The space in the pattern matches any run of blanks, so "VmHWM:\t  81234 kB" gives 81234; lines
  // for other fields fail at the first letters and are skipped.
  const std::string pattern = std::string(field) + ": %ld kB";
  long kib = -1;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::sscanf(line, pattern.c_str(), &kib) == 1) break;
    }
    std::fclose(status);
  }
  return kib;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Takes a copy so the caller's order survives; with an even count it takes the upper middle, so
  // {1, 2, 3, 4} gives 3, and empty gives 0.
  return values.empty() ? 0 : values[values.size() / 2];
}

double minimum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

Result<BenchAccount> benchAccount() {
  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  if (!vault) return vault.error();
  if (!(*vault)->start(0)) return Error("the development vault does not start");
  (*vault)->setLogSink([](const std::string&) {});
  // Only the public halves are registered, base64-encoded; the private user key stays in the
  // account for sealing records and goes into the saved configuration.
  Result<keyPair> user = generateUserKeyPair(), master = generateUserKeyPair();
  if (!user) return user.error();
  if (!master) return master.error();
  apiClient client = newClient((*vault)->url(), "");
  if (Status s =
          registerAccount(client, "bench", "pw", b64encode(user->pub), b64encode(master->pub), "");
      !s) {
    return s.error();
  }
  Result<tokenResponse> token = login(client, "bench", "pw");
  if (!token) return token.error();

  // The account takes ownership of the vault, so the server lives as long as the BenchAccount
  // does.
  BenchAccount account{std::move(*vault), std::move(*user), std::move(*master), {}};
  account.config.Server = account.vault->url();
  account.config.Username = "bench";
  account.config.Token = token->Token;
  account.config.TokenExpiresAt = token->ExpiresAt;
  account.config.UserPriv = b64encode(account.user.priv);
  account.config.MasterPub = b64encode(account.master.pub);
  return account;
}

bool addFillerRecords(devvault::VaultServer& vault, const std::string& username, int count) {
  for (int i = 0; i < count; ++i) {
    devvault::StoredRecord r;
    r.type = "login";
    r.title = "record " + std::to_string(i);
    r.url = "https://example.com/" + std::to_string(i);
    r.nonce = std::string(32, 'N');
    // Constant filler bytes, never meant to be opened; only their sizes count toward the listing.
    r.ciphertext = std::string(400, 'C');
    r.epoch = 1;
    if (!vault.addRecord(username, r)) return false;
  }
  return true;
}

Status addRecord(BenchAccount& account, const std::string& type, const std::string& title,
                 const std::string& payloadJson) {
  Result<devvault::StoredRecord> record =
      devvault::sealStoredRecord(account.user.priv, account.master.pub, type, title, payloadJson);
  if (!record) return record.error();
  // Always stored under "bench", the one user benchAccount registers.
  if (!account.vault->addRecord("bench", *record)) return Error("the vault refused a record");
  return {};
}

}  // namespace dorv::bench
