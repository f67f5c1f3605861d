#include "support/ssh_keys.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base64.h"
#include "ssh_wire.h"
#include "support/process.h"

namespace dorv::testing {
namespace {

const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}};

struct KeyRecipe {
  std::string name, type, bits, format, passphrase, cipher;
};

#ifdef DORV_TEST_KEY_CACHE
constexpr const char* kKeyCache = DORV_TEST_KEY_CACHE;
#else
constexpr const char* kKeyCache = "";
#endif
constexpr const char* kCacheComplete = ".complete";

// Copies the cached keys into `dir`; false when there is no complete cache.
bool copyKeyCache(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (*kKeyCache == '\0' || !fs::exists(fs::path(kKeyCache) / kCacheComplete, ec)) return false;
  for (const auto& entry : fs::directory_iterator(kKeyCache, ec)) {
    if (entry.path().filename() == kCacheComplete) continue;
    fs::copy_file(entry.path(), fs::path(dir) / entry.path().filename(),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return !ec;
}

// Publishes the keys of `dir` as the cache, whole or not at all: made beside
// it and renamed into place (a process that lost the race leaves the other's).
void publishKeyCache(const std::string& dir) {
  namespace fs = std::filesystem;
  if (*kKeyCache == '\0') return;
  std::error_code ec;
  const fs::path staging = std::string(kKeyCache) + ".tmp." + std::to_string(::getpid());
  fs::create_directories(staging, ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    fs::copy_file(entry.path(), staging / entry.path().filename(),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) break;
  }
  if (!ec) {
    std::ofstream(staging / kCacheComplete) << "ok\n";
    fs::rename(staging, kKeyCache, ec);
  }
  fs::remove_all(staging, ec);
}

}  // namespace

int sshKeygen(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"ssh-keygen"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = kEnv;
  ProcessResult r = runProcess(argv, options);
  if (out != nullptr) *out = r.out;
  return r.exitCode;
}

std::string keyDirectory() {
  static TempDir dir;
  return dir.path();
}

const std::vector<GeneratedKey>& generatedKeys() {
  static const std::vector<GeneratedKey> keys = [] {
    std::vector<KeyRecipe> recipes;
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> types = {
        {"rsa", {"rsa", "2048"}},       {"ecdsa256", {"ecdsa", "256"}},
        {"ecdsa384", {"ecdsa", "384"}}, {"ecdsa521", {"ecdsa", "521"}},
        {"ed25519", {"ed25519", ""}},   {"dsa", {"dsa", "1024"}},
    };
    for (const auto& [name, tb] : types) {
      for (const std::string format : {"openssh", "pem", "pkcs8"}) {
        if (name == "ed25519" && format != "openssh") continue;  // ssh-keygen writes no PEM for it
        for (const std::string pass : {"", "secret phrase"}) {
          recipes.push_back({name + "-" + format + (pass.empty() ? "" : "-pass"), tb.first,
                             tb.second, format, pass, ""});
        }
      }
    }
    for (const std::string cipher : {"aes256-cbc", "aes256-gcm@openssh.com"}) {
      recipes.push_back({"ed25519-" + cipher, "ed25519", "", "openssh", "secret phrase", cipher});
      recipes.push_back({"rsa-" + cipher, "rsa", "2048", "openssh", "secret phrase", cipher});
    }
    std::vector<GeneratedKey> out;
    // Every test process of a build takes the same keys from one cache made
    // by the first (36 ssh-keygen runs cost seconds of CPU each time);
    // each process still works on its own copy.
    if (copyKeyCache(keyDirectory())) {
      for (const auto& s : recipes) {
        out.push_back({s.name, keyDirectory() + "/" + s.name, s.passphrase, s.type});
      }
      return out;
    }
    for (const auto& s : recipes) {
      const std::string path = keyDirectory() + "/" + s.name;
      std::vector<std::string> args = {
          "-q", "-t", s.type, "-N", s.passphrase, "-C", "test@" + s.name, "-f", path};
      if (!s.bits.empty()) args.insert(args.end(), {"-b", s.bits});
      if (s.format == "pem") args.insert(args.end(), {"-m", "PEM"});
      if (s.format == "pkcs8") args.insert(args.end(), {"-m", "PKCS8"});
      if (!s.cipher.empty()) args.insert(args.end(), {"-Z", s.cipher});
      if (sshKeygen(args) != 0) throw std::runtime_error("ssh-keygen failed for " + s.name);
      out.push_back({s.name, path, s.passphrase, s.type});
    }
    publishKeyCache(keyDirectory());
    return out;
  }();
  return keys;
}

std::vector<GeneratedKey> plainKeysOfEachType() {
  std::vector<GeneratedKey> out;
  for (const auto& k : generatedKeys()) {
    if (k.name.find("-openssh") != std::string::npos && k.passphrase.empty()) out.push_back(k);
  }
  return out;
}

std::string sshKeygenPublic(const std::string& path, const std::string& passphrase) {
  std::string out;
  if (sshKeygen({"-y", "-P", passphrase, "-f", path}, &out) != 0) return "";
  // "type base64 [comment]": keep the first two fields.
  const auto first = out.find(' ');
  const auto second = out.find_first_of(" \n", first + 1);
  return out.substr(0, second) + "\n";
}

std::string publicLine(const GeneratedKey& key) {
  std::string line = sshKeygenPublic(key.path, key.passphrase);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string openSshContainer(std::string_view cipher, std::string_view kdf,
                             std::string_view publicBlob, std::string_view section) {
  WireWriter body;
  body.raw(std::string_view("openssh-key-v1\0", 15));
  body.string(cipher);
  body.string(kdf);
  body.string("");
  body.u32(1);
  body.string(publicBlob);
  body.string(section);
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + standardBase64(body.data()) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

SshKey opensslKey(const char* algorithm, const char* curve, std::size_t bits) {
  EVP_PKEY* pkey = bits > 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, bits)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, curve);
  Result<SshKey> key = SshKey::fromPkey(pkey);
  EVP_PKEY_free(pkey);
  if (!key) throw std::runtime_error("OpenSSL could not make a " + std::string(algorithm) + " key");
  return *key;
}

std::string keyText(const SshKey& key) {
  std::string line = key.authorizedKeysLine();
  line.pop_back();
  return line;
}

}  // namespace dorv::testing
