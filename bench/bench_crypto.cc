// Prints the cost of the vault crypto:
//  1. master key derivation (Argon2id, 256 MiB) against Debian's reference
//     `argon2` tool with the same parameters: wall time and peak memory, and
//     their ratio (target: at most 1.0);
//  2. records opened per second with a 4 KiB payload (shared secret once, then
//     record key and decryption per record).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "account_keys.h"
#include "base64.h"
#include "record_crypto.h"
#include "secure_buffer.h"
#include "sodium.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

// `ok` is true only when the child exited normally with status 0.
struct Cost {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

// Runs `child` in a forked process and reports its wall time and peak RSS.
template <typename F>
Cost measureInChild(F child) {
  // The clock starts before fork, so the wall time includes the process creation and the wait.
  const auto start = Clock::now();
  const pid_t pid = fork();
  // _exit skips the parent's atexit handlers and does not flush stdio buffers copied from the
  // parent.
  if (pid == 0) _exit(child());
  int status = 0;
  rusage usage{};
  // wait4 returns the child's resource usage; on Linux ru_maxrss is its peak resident size in KiB.
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Runs the argon2 command-line tool with the salt as its argument and the password on standard
// input; -m 18 means 2^18 KiB = 256 MiB, and -r prints only the raw hash, which goes to /dev/null.
int runArgon2Tool() {
  int in[2];
  // O_CLOEXEC keeps the write end out of the tool; dup2 onto descriptor 0 gives the child a read
  // end without that flag.
  if (pipe2(in, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("argon2"),
                  const_cast<char*>("operations-team-"),
                  const_cast<char*>("-id"),
                  const_cast<char*>("-t"),
                  const_cast<char*>("3"),
                  const_cast<char*>("-m"),
                  const_cast<char*>("18"),
                  const_cast<char*>("-p"),
                  const_cast<char*>("1"),
                  const_cast<char*>("-l"),
                  const_cast<char*>("32"),
                  const_cast<char*>("-r"),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "argon2", &actions, nullptr, argv, environ) != 0) return 1;
  // The parent drops its read end so that the tool alone holds it.
  close(in[0]);
  const char password[] = "correct horse battery staple";
  // `sizeof password - 1` leaves out the terminating NUL; closing the write end afterwards gives
  // the tool end of file.
  if (write(in[1], password, sizeof password - 1) < 0) return 1;
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  ensureSodium();
  const int rounds = 3;
  Cost ours, tool;
  for (int i = 0; i < rounds; ++i) {
    Cost a = measureInChild([] {
      return deriveMasterKeyPair("correct horse battery staple", "operations-team-01").ok() ? 0 : 1;
    });
    Cost b = measureInChild(runArgon2Tool);
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "bench: a derivation failed (is the argon2 tool installed?)\n");
      return 1;
    }
    // Dividing each run by `rounds` before adding makes the sum the mean, while memory keeps the
    // largest peak of the runs.
    ours.seconds += a.seconds / rounds;
    tool.seconds += b.seconds / rounds;
    ours.peakKiB = std::max(ours.peakKiB, a.peakKiB);
    tool.peakKiB = std::max(tool.peakKiB, b.peakKiB);
  }
  std::printf("master key derivation (Argon2id t=3 m=256MiB p=1), mean of %d runs\n", rounds);
  std::printf("  dorv          %8.3f s  peak %7ld KiB\n", ours.seconds, ours.peakKiB);
  std::printf(
      "  argon2 tool   %8.3f s  peak %7ld KiB  (the wall time includes the tool's own start-up)\n",
      tool.seconds, tool.peakKiB);
  std::printf("  ratio dorv/argon2: time %.2f  memory %.2f  (target <= 1.0)\n",
              ours.seconds / tool.seconds, static_cast<double>(ours.peakKiB) / tool.peakKiB);

  Result<keyPair> user = generateUserKeyPair();
  Result<keyPair> master = generateUserKeyPair();
  const std::string nonce = b64encode(std::string(24, 'n'));
  Result<SecureBytes> shared = deriveSus(user->priv, master->pub);
  Result<SecureBytes> key = deriveDss(*shared, nonce, 1);
  // The JSON is exactly 4,096 bytes: the 10 characters before the padding and the 2 after it make
  // up the 12 subtracted.
  std::string json = "{\"notes\":\"" + std::string(4096 - 12, 'x') + "\"}";
  // Layout: a 24-byte nonce, then the 16-byte MAC and the ciphertext that crypto_secretbox_easy
  // writes after it; the run counts as passing only if decryptPayload opens every record.
  std::string sealed(24 + 16 + json.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, 24);
  crypto_secretbox_easy(out + 24, reinterpret_cast<const unsigned char*>(json.data()), json.size(),
                        out, key->data());
  const std::string ciphertext = b64encode(sealed);

  const int records = 20000;
  const auto start = Clock::now();
  // The shared secret is derived once inside the timed span; the record key and decryption are
  // repeated per record.
  Result<SecureBytes> once = deriveSus(user->priv, master->pub);
  std::size_t opened = 0;
  for (int i = 0; i < records; ++i) {
    Result<SecureBytes> k = deriveDss(*once, nonce, 1);
    Result<payload> p = decryptPayload(*k, ciphertext);
    // Adds 1 for each record that opened and 0 for each that failed.
    opened += p.ok();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("records opened (4 KiB payload): %zu in %.3f s = %.0f records/s\n", opened, seconds,
              opened / seconds);
  return opened == records ? 0 : 1;
}
