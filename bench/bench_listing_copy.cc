// `dorv read` of one secret from a fresh listing copy of 10,000 records,
// timed as a whole process and alternated pair by pair with `dorv version`
// (target: at most 3x) and with a network `dorv read --online` of the same
// secret at 20 ms per answer (target: at most 0.05x), all in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 10000;

double secondsToRun(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  if (bench::runProgram(argv) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool compare(const std::string& name, const std::vector<std::string>& ours,
             const std::string& yardstickName, const std::vector<std::string>& yardstick, int pairs,
             double target) {
  std::vector<double> a, b, ratios;
  for (int i = 0; i < pairs; ++i) {
    a.push_back(secondsToRun(ours));
    b.push_back(secondsToRun(yardstick));
    if (a.back() < 0 || b.back() < 0) {
      std::fprintf(stderr, "bench: a run failed\n");
      return false;
    }
    ratios.push_back(a.back() / b.back());
  }
  std::printf(
      "%-30s median %8.2f ms   %-30s median %8.2f ms   ratio min %.3f median %.3f  "
      "(target <= %.2f)\n",
      name.c_str(), bench::median(a) * 1000, yardstickName.c_str(), bench::median(b) * 1000,
      bench::minimum(ratios), bench::median(ratios), target);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dorvBinary = bench::dorvBinary(argc, argv);
  const std::string dir = bench::scratchHome();
  unsetenv("XDG_CACHE_HOME");
  unsetenv("DORV_MAX_AGE");

  Result<bench::BenchAccount> account = bench::benchAccount();
  if (!account) {
    std::fprintf(stderr, "bench: %s\n", account.error().message().c_str());
    return 1;
  }
  // Filler records as the service lists them (never opened), and one real
  // secret among them.
  for (int i = 0; i < kRecords - 1; ++i) {
    devvault::StoredRecord r;
    r.type = "login";
    r.title = "record " + std::to_string(i);
    r.url = "https://example.com/" + std::to_string(i);
    r.nonce = std::string(32, 'N');
    r.ciphertext = std::string(400, 'C');
    r.epoch = 1;
    if (!account->vault->addRecord("bench", r)) return 1;
  }
  if (!bench::addRecord(*account, "login", "the target", R"({"password":"s3cret"})")) return 1;
  if (!account->config.save()) return 1;
  if (bench::runProgram({dorvBinary, "sync"}) != 0) {
    std::fprintf(stderr, "bench: dorv sync failed\n");
    return 1;
  }

  const std::vector<std::string> fromCopy = {dorvBinary, "read",     "--max-age",
                                             "86400",    "password", "the target"};
  const std::vector<std::string> network = {dorvBinary, "read", "--online", "password",
                                            "the target"};
  std::printf("dorv read of one secret, %d records, whole processes alternated\n", kRecords);
  bool ok =
      compare("read from the copy", fromCopy, "dorv version", {dorvBinary, "version"}, 30, 3.0);
  account->vault->setLatency(std::chrono::milliseconds(20));
  ok = ok &&
       compare("read from the copy", fromCopy, "network read, 20 ms per answer", network, 5, 0.05);
  account->vault->setLatency(std::chrono::milliseconds(0));
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
