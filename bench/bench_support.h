// What the benchmarks share: starting programs, a bench account on an
// in-process development vault, SSH key records sealed for it, and figures.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "account_keys.h"
#include "config.h"
#include "result.h"
#include "vault_server.h"

namespace dorv::bench {

// Starts argv[0] (looked up on PATH) with this process's environment; its
// standard output and error go to `output`, its standard input comes from
// `input` (this process's own when empty). The process ID, or -1.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
                   const std::string& input = "");
// Runs argv to its end: its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
               const std::string& input = "");
// Runs argv to its end as runProgram does: the wall-clock seconds from its
// start to its end, or -1 when it did not exit with status 0.
double secondsToRun(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
                    const std::string& input = "");
// Runs `ours` and `yardstick` as whole processes, alternated, `pairs` times,
// and prints one line: each one's median in milliseconds and the minimum and
// median of the pairs' ratios (ours / yardstick) beside `target`. False, with
// a line on standard error and nothing printed, when a run fails.
bool compareAlternated(const std::string& name, const std::vector<std::string>& ours,
                       const std::string& yardstickName, const std::vector<std::string>& yardstick,
                       int pairs, double target);

std::string readWholeFile(const std::string& path);
// A new private key made by ssh-keygen at `path` ("-b bits" when not empty): its text.
Result<std::string> makeKeyFile(const std::string& path, const std::string& type,
                                const std::string& bits = "");

// The dorv binary a benchmark runs: argv[1] when given, else the one built
// beside the benchmark.
std::string dorvBinary(int argc, char** argv);
// A new scratch directory under /tmp with HOME at its "home" (the
// configuration file goes there): its path.
std::string scratchHome();
// A "Vm..." figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const char* field);

double median(std::vector<double> values);
double minimum(const std::vector<double>& values);

// The account "bench" on an in-memory vault, logged in: its key pairs and
// the configuration a logged-in client would save.
struct BenchAccount {
  std::unique_ptr<devvault::VaultServer> vault;
  keyPair user, master;
  Config config;
};
Result<BenchAccount> benchAccount();

// Adds `count` records to `username`'s listing as the service lists them,
// never to be opened: type "login", title "record <i>", URL
// "https://example.com/<i>", a sealed text of filler bytes. False when the
// vault refuses one.
bool addFillerRecords(devvault::VaultServer& vault, const std::string& username, int count);

// Seals `payloadJson` for the account and stores it as a record.
Status addRecord(BenchAccount& account, const std::string& type, const std::string& title,
                 const std::string& payloadJson);

}  // namespace dorv::bench
