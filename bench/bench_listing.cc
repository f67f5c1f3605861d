// Prints what listing 10,000 records (100 pages of 100) from the development
// vault costs, beside curl fetching the same pages one after the other over one
// kept-alive connection, in the same run:
//   - on loopback (target ratio <= 1.0);
//   - with 20 ms added to every answer, as over a network (target <= 0.25);
//   - decoding alone: MB/s of listing JSON, the document-tree reader against
//     the streaming decoder, and the peak RSS of a process that lists the
//     10,000 records each way.
//
//   bench_listing [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api_client.h"
#include "bench_support.h"
#include "config.h"
#include "service.h"
#include "support/listing_dom.h"
#include "vault_server.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 100;

std::string pageURL(const std::string& base, int page) {
  return base + "/api/credential/?page=" + std::to_string(page) + "&pageLimit=100";
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user and system) of this thread, or of the reaped children.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double curlPageByPage(const std::string& base, const std::string& token) {
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "--fail", "-H",
                                   "Authorization: Bearer " + token};
  for (int page = 1; page <= kPages; ++page) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(pageURL(base, page));
  }
  return bench::secondsToRun(args);
}

double ourListing(const std::string& base, const std::string& token) {
  apiClient client = newClient(base, token);
  const auto start = Clock::now();
  Result<std::vector<credential>> all = listCredentials(client);
  const double elapsed = seconds(start);
  if (!all || all->size() != 10000) return -1;
  return elapsed;
}

// CPU spent listing everything, alternated round by round: `dorv list` and
// curl as whole processes (start-up, decoding, sorting and printing
// included), and listCredentials alone on this thread (the vault serves from
// threads of its own).
void compareCpu(const std::string& dorvBinary, const std::string& base, const std::string& token,
                int rounds) {
  std::vector<double> list, calls, curls;
  for (int i = 0; i < rounds; ++i) {
    double before = cpuSeconds(RUSAGE_CHILDREN);
    if (bench::runProgram({dorvBinary, "list"}) != 0) return;
    list.push_back(cpuSeconds(RUSAGE_CHILDREN) - before);
    before = cpuSeconds(RUSAGE_THREAD);
    if (ourListing(base, token) < 0) return;
    calls.push_back(cpuSeconds(RUSAGE_THREAD) - before);
    before = cpuSeconds(RUSAGE_CHILDREN);
    if (curlPageByPage(base, token) < 0) return;
    curls.push_back(cpuSeconds(RUSAGE_CHILDREN) - before);
  }
  const double curl = bench::median(curls);
  std::vector<double> pairs;  // dorv list over curl, round by round
  for (std::size_t i = 0; i < list.size() && i < curls.size(); ++i) {
    pairs.push_back(list[i] / curls[i]);
  }
  std::printf("CPU of listing 10,000 records in 100 pages, %d rounds (medians)\n", rounds);
  std::printf(
      "  curl %.3f s   dorv list %.3f s (ratio of the rounds min %.2f median %.2f, target <= "
      "2.00)   listCredentials alone %.3f s (ratio %.2f)\n",
      curl, bench::median(list), bench::minimum(pairs), bench::median(pairs), bench::median(calls),
      bench::median(calls) / curl);
}

// Our listing and curl's, alternated round by round; prints both and the ratio.
bool compare(const char* label, const std::string& base, const std::string& token, int rounds,
             double target) {
  std::vector<double> ours, curls;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(ourListing(base, token));
    curls.push_back(curlPageByPage(base, token));
    if (ours.back() < 0 || curls.back() < 0) {
      std::fprintf(stderr, "bench: a listing failed\n");
      return false;
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(curls.begin(), curls.end());
  const double ourMedian = ours[ours.size() / 2], curlMedian = curls[curls.size() / 2];
  std::printf("%s, %d rounds\n", label, rounds);
  std::printf("  listCredentials                    min %.3f s  median %.3f s\n", ours.front(),
              ourMedian);
  std::printf("  curl, page by page, one connection  min %.3f s  median %.3f s\n", curls.front(),
              curlMedian);
  std::printf("  ratio min %.2f  median %.2f  (target <= %.2f)\n", ours.front() / curls.front(),
              ourMedian / curlMedian, target);
  return true;
}

// The child's half of the peak-RSS figure: lists everything one way and prints
// its own peak resident set.
int rssChild(const std::string& way, const std::string& base, const std::string& token) {
  apiClient client = newClient(base, token);
  std::size_t records = 0;
  if (way == "stream") {
    Result<std::vector<credential>> all = listCredentials(client);
    if (!all) return 1;
    records = all->size();
  } else {
    std::vector<credential> all;
    for (int page = 1; page <= kPages; ++page) {
      Result<HttpResponse> r = client.doRequest(
          "GET", "/api/credential/?page=" + std::to_string(page) + "&pageLimit=100");
      if (!r) return 1;
      Result<listResponse> decoded = testing::decodeListResponseWithTree(r->body);
      if (!decoded) return 1;
      for (auto& c : decoded->Items) all.push_back(std::move(c));
    }
    records = all.size();
  }
  // VmHWM, not getrusage's ru_maxrss: that one carries over the peak of the
  // process image this one replaced.
  std::printf("%zu %ld\n", records, bench::statusKiB("VmHWM"));
  return 0;
}

long peakRss(const char* self, const std::string& way, const std::string& base,
             const std::string& token) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> args = {self, "--rss-child", way, base, token};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) return -1;
  char buffer[128] = {0};
  const ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::size_t records = 0;
  long kib = -1;
  if (n <= 0 || std::sscanf(buffer, "%zu %ld", &records, &kib) != 2 || records != 10000) return -1;
  return kib;
}

void decodeThroughput(const std::string& base, const std::string& token) {
  apiClient client = newClient(base, token);
  std::vector<std::string> bodies;
  std::size_t bytes = 0;
  for (int page = 1; page <= kPages; ++page) {
    Result<HttpResponse> r =
        client.doRequest("GET", "/api/credential/?page=" + std::to_string(page) + "&pageLimit=100");
    if (!r) return;
    bytes += r->body.size();
    bodies.push_back(std::move(r->body));
  }
  auto measure = [&](auto decode) {
    std::vector<double> rates;
    for (int round = 0; round < 7; ++round) {
      const auto start = Clock::now();
      std::size_t records = 0;
      for (const std::string& body : bodies) {
        Result<listResponse> r = decode(body);
        if (r) records += r->Items.size();
      }
      if (records != 10000) return -1.0;
      rates.push_back(static_cast<double>(bytes) / 1e6 / seconds(start));
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  };
  // Alternated, so that both meet the same machine.
  std::vector<double> tree, stream;
  for (int i = 0; i < 3; ++i) {
    tree.push_back(measure(testing::decodeListResponseWithTree));
    stream.push_back(measure([](std::string_view body) { return decodeListResponse(body); }));
  }
  std::sort(tree.begin(), tree.end());
  std::sort(stream.begin(), stream.end());
  std::printf("decoding %.1f MB of listing JSON (100 pages), median MB/s\n",
              static_cast<double>(bytes) / 1e6);
  std::printf("  document tree %.1f MB/s   streaming %.1f MB/s   speed-up %.2fx\n", tree[1],
              stream[1], stream[1] / tree[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--rss-child")
    return rssChild(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(":memory:");
  if (!vault || !(*vault)->start(0)) return 1;
  (*vault)->setLogSink([](const std::string&) {});
  apiClient setup = newClient((*vault)->url(), "");
  const std::string key(43, 'A');
  if (!registerAccount(setup, "bench", "pw", key, key, "")) return 1;
  Result<tokenResponse> token = login(setup, "bench", "pw");
  if (!token) return 1;
  if (!bench::addFillerRecords(**vault, "bench", 10000)) return 1;
  const std::string base = (*vault)->url();

  // `dorv list` runs as a logged-in user of this vault, in a home of its own.
  char homeTemplate[] = "/tmp/dorv-bench-XXXXXX";
  const std::string home = mkdtemp(homeTemplate);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  Config config;
  config.Server = base;
  config.Username = "bench";
  config.Token = token->Token;
  config.TokenExpiresAt = token->ExpiresAt;
  if (!config.save()) return 1;
  const std::string dorvBinary = (std::filesystem::path(argv[0]).parent_path() / "dorv").string();
  compareCpu(dorvBinary, base, token->Token, std::max(rounds, 11));
  if (!compare("listing 10,000 records in 100 pages on loopback", base, token->Token, rounds,
               1.0)) {
    return 1;
  }
  (*vault)->setLatency(std::chrono::milliseconds(20));
  if (!compare("listing 10,000 records in 100 pages, 20 ms per answer", base, token->Token,
               std::max(1, rounds / 2), 0.25)) {
    return 1;
  }
  (*vault)->setLatency(std::chrono::milliseconds(0));

  decodeThroughput(base, token->Token);
  const long treeRss = peakRss(argv[0], "tree", base, token->Token);
  const long streamRss = peakRss(argv[0], "stream", base, token->Token);
  std::printf("peak RSS of a process listing 10,000 records\n");
  std::printf("  document tree, page by page %ld KiB   streaming, concurrent %ld KiB\n", treeRss,
              streamRss);
  std::filesystem::remove_all(home);
  return 0;
}
