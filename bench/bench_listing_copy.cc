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

constexpr int kRecords = 10000;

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
  if (!bench::addFillerRecords(*account->vault, "bench", kRecords - 1)) return 1;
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
  bool ok = bench::compareAlternated("read from the copy", fromCopy, "dorv version",
                                     {dorvBinary, "version"}, 30, 3.0);
  account->vault->setLatency(std::chrono::milliseconds(20));
  ok = ok && bench::compareAlternated("read from the copy", fromCopy,
                                      "network read, 20 ms per answer", network, 5, 0.05);
  account->vault->setLatency(std::chrono::milliseconds(0));
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
