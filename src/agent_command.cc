#include "agent_command.h"

#include <openssl/crypto.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "agent_client.h"
#include "agent_paths.h"
#include "agent_reload.h"
#include "agent_socket.h"
#include "commands.h"
#include "file_util.h"
#include "known_hosts.h"
#include "output.h"
#include "private_dir.h"
#include "service.h"
#include "session.h"
#include "signals.h"
#include "ssh_config.h"
#include "ssh_key.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::size_t kSecureHeapBytes = 1 << 20;
constexpr std::size_t kSecureHeapMinimum = 32;
// How long a signal to stop waits for a reload to finish writing files.
constexpr auto kStopWait = std::chrono::seconds(2);

// Serialises reloads: the first one, the refresh ticks and SIGHUP's.
class Reloader {
 public:
  Reloader(Keyring& keyring, Config& config, const SecureBytes& shared)
      : keyring_(keyring), config_(config), shared_(shared) {}

  int reloadNow() {
    std::lock_guard lock(reloading_);
    Result<Reloaded> reloaded = agentReload(keyring_, config_, shared_, cache_, &writing_);
    if (!reloaded) return 0;
    writeErr(reloaded->notes);
    return reloaded->count;
  }

  // Stops every later reload from writing, for good, and removes what the
  // reloads wrote: the key files, hosts.conf, then each of the agent's
  // directories that is left empty. Anything else stays where it was.
  // A reload that does not let go within kStopWait (a stalled client check,
  // say) does not hold the process: its files then stay.
  void removeFiles() {
    // Never unlocked: the process ends next.
    if (!writing_.try_lock_for(kStopWait)) {
      writeErr("dorv agent: a reload is still writing; its files stay\n");
      return;
    }
    // Removed relative to the directories themselves: a link put in place of
    // one is not followed.
    for (const std::string& dir : {keysDir(), confDir()}) {
      removePrivateEntries(runtimeDir(), dir, [&](const std::string& name) {
        return cache_.files.count(dir + "/" + name) != 0;
      });
    }
    struct stat st {};
    if (::lstat(runtimeDir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const std::string& dir : {keysDir(), confDir(), runtimeDir()}) (void)::rmdir(dir.c_str());
  }

  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    wake_.notify_all();
  }

  // Reloads every interval (a grid from `start`; ticks missed while a reload
  // runs are skipped, not made up) and whenever asked to. Never returns.
  [[noreturn]] void loop(std::int64_t intervalSeconds) {
    using Seconds = std::chrono::duration<double>;
    const auto start = std::chrono::steady_clock::now();
    const double interval = static_cast<double>(intervalSeconds);
    double next = interval;
    while (true) {
      std::unique_lock lock(mutex_);
      while (!requested_) {
        const double now = Seconds(std::chrono::steady_clock::now() - start).count();
        if (interval > 0 && now >= next) break;
        // Waited in slices so that a huge interval never overflows a time point.
        const double slice = interval > 0 ? std::min(next - now, 3600.0) : 3600.0;
        wake_.wait_for(lock, Seconds(slice));
      }
      requested_ = false;
      lock.unlock();
      reloadNow();
      if (interval > 0) {
        const double now = Seconds(std::chrono::steady_clock::now() - start).count();
        while (next <= now) next += interval;
      }
    }
  }

 private:
  Keyring& keyring_;
  Config& config_;
  const SecureBytes& shared_;
  ReloadCache cache_;
  std::mutex reloading_;
  std::timed_mutex writing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
};

}  // namespace

std::int64_t scanRefreshInterval(const std::vector<std::string>& args) {
  std::int64_t interval = kDefaultRefreshSeconds;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--refresh") continue;
    if (auto value = parseDecimalInt64(args[i + 1])) interval = *value;
    ++i;
  }
  return std::min(interval, kMaxRefreshSeconds);
}

bool scanBindHosts(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--refresh") {
      ++i;
    } else if (args[i] == "--bind-hosts") {
      return true;
    }
  }
  return false;
}

Status cmdAgent(const std::vector<std::string>& args) {
  const std::int64_t interval = scanRefreshInterval(args);
  const bool bindHosts = scanBindHosts(args);

  // A write to a closed socket, or past a file size limit, is an error to
  // handle, not the end of the process. Every signal that would end it is
  // held from the start and taken by the signal thread once there is
  // something to clean up; every thread started from here on inherits the mask.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  addTerminatingSignals(&signals);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  if (Status s = requireAuth(*loaded); !s) return s;
  Result<SecureBytes> shared = accountSecret(*loaded);
  if (!shared) return shared.error();

  // The process holds every vault SSH key: no core files, no ptrace by peers,
  // and private key numbers in OpenSSL's secure heap (locked, guarded,
  // wiped) where the key types use it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  (void)CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimum);

  const std::string socketPath = agentSocketPath();
  Result<std::string> include = includeLine(confDir(), "*.conf");
  if (!include) return include.error();
  if (Result<std::string> socketValue = sshConfigPath(socketPath); !socketValue) {
    return socketValue.error();
  }
  if (Result<std::string> keysValue = sshConfigPath(keysDir()); !keysValue) {
    return keysValue.error();
  }
  if (Result<AgentClient> running = AgentClient::connect(socketPath); running) {
    return Error("an agent is already listening on " + socketPath);
  }
  (void)::unlink(socketPath.c_str());
  const auto slash = socketPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = makeDirs(socketPath.substr(0, slash), 0700); !s) return s;
  }
  Result<std::unique_ptr<AgentListener>> listener = AgentListener::listen(socketPath);
  if (!listener) return Error::wrap("could not listen on " + socketPath, listener.error());

  static Keyring keyring;  // outlives every serving thread, even at exit
  static Config config;
  static SecureBytes sharedSecret;
  config = std::move(*loaded);
  sharedSecret = std::move(*shared);
  static Reloader reloader(keyring, config, sharedSecret);

  // From here on the socket is there to clean up, also while the first
  // reload waits for a slow vault. SIGHUP asks for a reload (one that arrives
  // during the first is taken after it); every other signal takes the
  // clean-up path.
  AgentListener* serving = listener->get();
  std::thread([signals, serving, socketPath] {
    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received == SIGHUP) {
        reloader.request();
        continue;
      }
      reloader.removeFiles();
      (void)::unlink(socketPath.c_str());
      ::shutdown(serving->fd(), SHUT_RDWR);
      std::_Exit(0);
    }
  }).detach();

  const int count = reloader.reloadNow();
  writeErr("dorv agent: loaded " + std::to_string(count) + " SSH key(s)\n");
  writeErr("listening on " + socketPath + "\n");
  writeErr("ssh config: add to ~/.ssh/config (once):  " + *include + "\n");
  if (bindHosts) writeErr("vault keys sign only for their own hosts (--bind-hosts)\n");
  writeErr("press Ctrl-C to stop\n");
  std::thread([interval] { reloader.loop(interval); }).detach();

  static KnownHostsFiles knownHosts(knownHostsPaths());
  (*listener)->serve(keyring, logAgentFailure, bindHosts ? &knownHosts : nullptr);
  // Accepting stopped on its own; the process ends without the signal path's clean-up.
  (void)listener->release();  // serving threads may still use it
  return {};
}

}  // namespace dorv
