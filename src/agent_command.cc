#include "agent_command.h"

#include <openssl/crypto.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include "agent_socket.h"
#include "api_client.h"
#include "commands.h"
#include "file_util.h"
#include "host_entry.h"
#include "output.h"
#include "record_crypto.h"
#include "service.h"
#include "session.h"
#include "ssh_key.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::size_t kSecureHeapBytes = 1 << 20;
constexpr std::size_t kSecureHeapMinimum = 32;

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Why a record's host entry would reach beyond itself, or empty when it would not.
std::string hostileField(const payload& p) {
  for (const char* field : {"hostname", "user", "port"}) {
    if (hasControlCharacter(str(p, field)))
      return std::string(field) + " holds a control character";
  }
  const std::vector<std::string> entries = options(p);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "option " + std::to_string(i + 1);
    if (hasControlCharacter(entries[i])) return where + " holds a control character";
    const std::string_view keyword =
        std::string_view(entries[i]).substr(0, entries[i].find_first_of(" \t="));
    for (const char* scoped : {"Host", "Match", "Include"}) {
      if (equalsIgnoringAsciiCase(keyword, scoped)) {
        return where + " uses the keyword " + std::string(keyword);
      }
    }
  }
  return {};
}

struct HostFile {
  std::string name;  // "<alias>.pub"
  std::string line;
};

// Serialises reloads: the first one, the refresh ticks and SIGHUP's.
class Reloader {
 public:
  Reloader(Keyring& keyring, Config& config, const SecureBytes& shared)
      : keyring_(keyring), config_(config), shared_(shared) {}

  int reloadNow() {
    std::lock_guard lock(reloading_);
    Result<int> count = agentReload(keyring_, config_, shared_, &cache_);
    return count ? *count : 0;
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
  ParsedKeyCache cache_;
  std::mutex reloading_;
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

bool isUsableAlias(std::string_view alias) {
  if (alias.empty() || alias == "." || alias == "..") return false;
  for (char c : alias) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ParsedKeyCache::ParsedKeyCache() : hashKey_(crypto_generichash_KEYBYTES) {
  ensureSodium();
  randombytes_buf(hashKey_.data(), hashKey_.size());
}

std::string ParsedKeyCache::digest(const SecureBytes& keyText) const {
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), keyText.data(),
                     keyText.size(), hashKey_.data(), hashKey_.size());
  return out;
}

const SshKey* ParsedKeyCache::find(const SecureBytes& keyText) const {
  auto it = previous_.find(digest(keyText));
  return it == previous_.end() ? nullptr : &it->second;
}

void ParsedKeyCache::beginReload() {
  previous_.swap(current_);
  current_.clear();
}

void ParsedKeyCache::put(const SecureBytes& keyText, const SshKey& key) {
  current_.insert_or_assign(digest(keyText), key);
}

Result<int> agentReload(Keyring& keyring, Config& config, const SecureBytes& sharedSecret,
                        ParsedKeyCache* cache) {
  if (Status s = ensureToken(config); !s) return s.error();
  apiClient client = newClient(config.Server, config.Token);
  Result<std::vector<credential>> records = listCredentials(client);
  if (!records) return records.error();

  const std::string keys = keysDir();
  const std::string conf = confDir();
  (void)makeDirs(keys, 0700);
  (void)makeDirs(conf, 0700);
  const std::string socket = agentSocketPath();

  if (cache != nullptr) cache->beginReload();
  std::vector<std::pair<SshKey, std::string>> held;
  std::vector<HostFile> files;
  std::vector<std::string> blocks;
  for (const credential& record : *records) {
    if (record.Type != "ssh_key") continue;
    Result<SecureBytes> recordKey = deriveDss(sharedSecret, record.Nonce, record.Epoch);
    if (!recordKey) continue;
    Result<payload> opened = decryptPayload(*recordKey, record.Ciphertext);
    if (!opened) continue;
    std::string keyString = str(*opened, "privateKey");
    const SecureBytes keyText(keyString);
    wipe(keyString);
    if (keyText.empty()) continue;
    const SshKey* known = cache != nullptr ? cache->find(keyText) : nullptr;
    Result<SshKey> key =
        known != nullptr ? Result<SshKey>(*known) : parsePrivateKey(keyText.view(), nullptr);
    if (!key) {
      // The reason may quote the key file (a cipher or key type name): escaped.
      writeErr("  skipping " + quote(record.Title) + ": " + visible(key.error().message()) + "\n");
      continue;
    }
    if (const std::string why = hostileField(*opened); !why.empty()) {
      writeErr("  skipping " + quote(record.Title) + ": " + why + "\n");
      continue;
    }
    if (cache != nullptr) cache->put(keyText, *key);

    std::string alias = str(*opened, "alias");
    if (!alias.empty() && !isUsableAlias(alias)) {
      const std::string fallback = slugify(record.Title);
      writeErr("  " + quote(record.Title) + ": alias " + quote(alias) +
               " is not a plain host name; using " + quote(fallback) + "\n");
      alias = fallback;
    } else if (alias.empty()) {
      alias = slugify(record.Title);
    }
    if (alias.empty()) {
      writeErr("  " + quote(record.Title) +
               ": no usable alias; its key is served without a host entry\n");
    } else {
      const std::string file = alias + ".pub";
      files.push_back({file, key->authorizedKeysLine()});
      blocks.push_back(hostBlock(alias, *opened, joinPath({keys, file}), socket));
    }
    held.emplace_back(std::move(*key), "dorv:" + record.Title);
  }

  int count = static_cast<int>(held.size());
  if (!keyring.replaceAll(std::move(held))) {
    // A locked keyring keeps what it holds; the files then name no key.
    count = 0;
    files.clear();
    blocks.clear();
  }

  // New files go in under temporary names and are renamed into place, then
  // whatever the new set does not name is removed: readers never find a
  // missing or half-written file.
  // The files are made afresh at every start, on the runtime directory's
  // tmpfs: they are replaced atomically but not synced, and a key file that
  // already says the same is left as it is.
  std::set<std::string> written;
  for (const HostFile& f : files) {
    const std::string path = joinPath({keys, f.name});
    Result<std::string> existing = readFile(path);
    if ((existing && *existing == f.line) ||
        writeFileAtomic(path, f.line, 0644, Durability::kUnsynced)) {
      written.insert(f.name);
    }
  }
  std::string hosts = kHostsHeader;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) hosts += "\n";
    hosts += blocks[i];
  }
  (void)writeFileAtomic(joinPath({conf, "hosts.conf"}), hosts, 0600, Durability::kUnsynced);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(keys, ec)) {
    if (written.count(entry.path().filename().string()) == 0) {
      (void)std::remove(entry.path().c_str());
    }
  }
  return count;
}

Status cmdAgent(const std::vector<std::string>& args) {
  const std::int64_t interval = scanRefreshInterval(args);

  Result<Config> loaded = loadConfig();
  if (!loaded) return loaded.error();
  if (Status s = requireAuth(*loaded); !s) return s;
  Result<SecureBytes> userPriv = userPrivKey(*loaded);
  if (!userPriv) return userPriv.error();
  Result<std::string> masterPub = masterPubKey(*loaded);
  if (!masterPub) return masterPub.error();
  Result<SecureBytes> shared = deriveSus(*userPriv, *masterPub);
  if (!shared) return shared.error();

  // The process holds every vault SSH key: no core files, no ptrace by peers,
  // and private key numbers in OpenSSL's secure heap (locked, guarded,
  // wiped) where the key types use it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  (void)CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimum);

  const std::string socketPath = agentSocketPath();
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
  const int count = reloader.reloadNow();

  writeErr("dorv agent: loaded " + std::to_string(count) + " SSH key(s)\n");
  writeErr("listening on " + socketPath + "\n");
  writeErr("ssh config: add to ~/.ssh/config (once):  Include " + includeGlob() + "\n");
  writeErr("press Ctrl-C to stop\n");

  // Every thread started from here on inherits the mask: the signals reach
  // only the signal thread's sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  AgentListener* serving = listener->get();
  std::thread([signals, serving, socketPath] {
    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      if (received == SIGHUP) {
        reloader.request();
        continue;
      }
      std::error_code ec;
      std::filesystem::remove_all(runtimeDir(), ec);
      (void)::unlink(socketPath.c_str());
      ::shutdown(serving->fd(), SHUT_RDWR);
      std::_Exit(0);
    }
  }).detach();
  std::thread([interval] { reloader.loop(interval); }).detach();

  (*listener)->serve(keyring);
  // Accepting stopped on its own; the process ends without the signal path's clean-up.
  (void)listener->release();  // serving threads may still use it
  return {};
}

}  // namespace dorv
