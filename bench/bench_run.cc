// Prints what handing vault values to other programs costs at 10,000
// records, beside `dorv read` of one value in the same run (rounds
// alternated, wall-clock medians):
//   - `dorv run` with three references to three records (target <= 1.1x:
//     one listing, only the named records opened);
//   - `dorv git-credential get` for one host (target <= 1.1x).
//
//   bench_run [rounds] [dorv binary]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "record_sealer.h"

using namespace dorv;

namespace {

// Records are numbered 0 to 9999; the run command names the first, a middle and the last of them
// (17, 4242, 9999).
constexpr int kRecords = 10000;

// Zero-padded to five digits: title(17) is "record 00017".
std::string title(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "record %05d", i);
  return buf;
}

// host(4242) is "host-04242.example", the host the git-credential request asks for.
std::string host(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "host-%05d.example", i);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 9 rounds; a count below 1, or text that atoi reads as 0, becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string dorv =
      argc > 2 ? argv[2] : (std::filesystem::path(argv[0]).parent_path() / "dorv").string();

  Result<bench::BenchAccount> account = bench::benchAccount();
  if (!account) {
    std::fprintf(stderr, "bench: %s\n", account.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < kRecords; ++i) {
    const std::string payload = R"({"username":"user-)" + std::to_string(i) +
                                R"(","password":"pw-)" + std::to_string(i) + R"("})";
    Result<devvault::StoredRecord> record = devvault::sealStoredRecord(
        account->user.priv, account->master.pub, "login", title(i), payload);
    if (!record) return 1;
    record->url = "https://" + host(i) + "/";
    if (!account->vault->addRecord("bench", *record)) return 1;
  }
  const std::string dir = bench::scratchHome();
  // Runs after scratchHome, so the configuration is saved under the scratch HOME that every dorv
  // child inherits.
  if (!account->config.save()) return 1;
  // Every run reads the request file on standard input, and its standard output and error land in
  // out.
  const std::string request = dir + "/request", out = dir + "/out";
  {
    std::FILE* f = std::fopen(request.c_str(), "w");
    if (f == nullptr) return 1;
    // A git credential request: key=value lines ended by a blank line, so the answer must come
    // from record 4242.
    std::fprintf(f, "protocol=https\nhost=%s\n\n", host(4242).c_str());
    std::fclose(f);
  }

  const std::vector<std::string> read = {dorv, "read", "-n", "password", title(4242)};
  // The shell prints the three values space-separated with no trailing newline, so the output is
  // "pw-17 user-4242 pw-9999" exactly.
  const std::vector<std::string> run = {dorv,    "run",
                                        "--env", "A=dorv://" + title(17) + "/password",
                                        "--env", "B=dorv://" + title(4242) + "/username",
                                        "--env", "C=dorv://" + title(9999) + "/password",
                                        "--",    "/bin/sh",
                                        "-c",    "printf %s \"$A $B $C\""};
  const std::vector<std::string> credential = {dorv, "git-credential", "get"};

  // Each answers what it should before anything is timed.
  const struct {
    const std::vector<std::string>* argv;
    std::string want;
  } checks[] = {
      {&read, "pw-4242"},
      {&run, "pw-17 user-4242 pw-9999"},
      {&credential, "username=user-4242\npassword=pw-4242\n"},
  };
  for (const auto& c : checks) {
    // Each run truncates out, so it holds only this run's output; a nonzero exit fails the check
    // as well.
    if (bench::secondsToRun(*c.argv, out, request) < 0 || bench::readWholeFile(out) != c.want) {
      std::fprintf(stderr, "bench: %s %s gave \"%s\"\n", (*c.argv)[1].c_str(), (*c.argv)[2].c_str(),
                   bench::readWholeFile(out).c_str());
      return 1;
    }
  }

  std::vector<double> reads, runs, credentials, runRatios, credentialRatios;
  // All three commands run once per round, and each ratio divides by that round's read.
  for (int i = 0; i < rounds; ++i) {
    reads.push_back(bench::secondsToRun(read, out, request));
    runs.push_back(bench::secondsToRun(run, out, request));
    credentials.push_back(bench::secondsToRun(credential, out, request));
    // Any failed run in a round ends the benchmark before its ratios are taken.
    if (reads.back() < 0 || runs.back() < 0 || credentials.back() < 0) return 1;
    runRatios.push_back(runs.back() / reads.back());
    credentialRatios.push_back(credentials.back() / reads.back());
  }
  std::printf("values into other programs at %d records, %d rounds (wall clock)\n", kRecords,
              rounds);
  std::printf("  dorv read of one value           min %.3f s  median %.3f s\n",
              bench::minimum(reads), bench::median(reads));
  std::printf(
      "  dorv run, three references       min %.3f s  median %.3f s  ratio to read: median of "
      "the rounds %.2f (target <= 1.10)\n",
      bench::minimum(runs), bench::median(runs), bench::median(runRatios));
  std::printf(
      "  dorv git-credential get          min %.3f s  median %.3f s  ratio to read: median of "
      "the rounds %.2f (target <= 1.10)\n",
      bench::minimum(credentials), bench::median(credentials), bench::median(credentialRatios));
  // HOME sits under dir, so this also removes the saved configuration.
  std::filesystem::remove_all(dir);
  return 0;
}
