// Ed25519 signatures for a login on one connection, through an agent server
// that binds keys to hosts (the connection bound to the host, the key's host
// looked up among 1,000 known hosts, a log line per signature) beside one that
// does not, with the same key and request. Rounds of one second alternate the
// two; the figure is the median ratio of bound to unbound time per signature
// (target: at most 1.2).
//
// Then the identities answer with 2,000 vault keys, each for its own host, and
// 1,000 known hosts (hashed, as Debian's ssh writes them): on a connection
// bound for a login, which lists only the keys of the bound host, beside an
// unbound one, which lists all. Same rounds, same target; the first bound
// answer, before any verdict is remembered, is printed apart.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_client.h"
#include "agent_protocol.h"
#include "agent_socket.h"
#include "base64.h"
#include "bench_support.h"
#include "file_util.h"
#include "support/agent_messages.h"

using namespace dorv;
using Clock = std::chrono::steady_clock;

namespace {

Result<SshKey> ed25519Key(const std::string& path) {
  Result<std::string> text = bench::makeKeyFile(path, "ed25519");
  if (!text) return text.error();
  return parsePrivateKey(*text, nullptr);
}

constexpr int kListedVaultKeys = 2000;
constexpr int kKnownHosts = 1000;

// A known-hosts line for `name` hashed as `ssh-keygen -H` does:
// |1|base64(salt)|base64(HMAC-SHA1(salt, name)).
std::string hashedLine(const std::string& name, const SshKey& key) {
  unsigned char salt[20];
  for (std::size_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<unsigned char>(rand());
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt, sizeof salt,
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac,
            &length);
  return "|1|" + standardBase64(std::string_view(reinterpret_cast<char*>(salt), sizeof salt)) +
         "|" + standardBase64(std::string_view(reinterpret_cast<char*>(mac), length)) + " " +
         key.authorizedKeysLine();
}

Result<SshKey> freshEd25519() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Result<SshKey> key = SshKey::fromPkey(pkey);
  EVP_PKEY_free(pkey);
  return key;
}

// Identities answers per second on `client` for about a second; `keys`
// receives the count of the last answer.
double listingRate(AgentClient& client, std::size_t* keys) {
  long count = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    for (int i = 0; i < 20; ++i) {
      Result<std::vector<AgentIdentity>> listed = client.identities();
      if (!listed) return 0;
      *keys = listed->size();
      ++count;
    }
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// Signatures per second on `client` for about a second.
double rate(AgentClient& client, const SshKey& key, const std::string& data) {
  long count = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    for (int i = 0; i < 100; ++i) {
      if (!client.sign(key.publicBlob(), data, 0)) return 0;
      ++count;
    }
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/dorv-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  Result<SshKey> user = ed25519Key(dir + "/user");
  Result<SshKey> host = ed25519Key(dir + "/host");
  if (!user || !host) return 1;

  // 999 other hosts, then the key's own.
  std::string knownHosts;
  for (int i = 0; i < 999; ++i) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    Result<SshKey> other = SshKey::fromPkey(pkey);
    EVP_PKEY_free(pkey);
    if (!other) return 1;
    knownHosts += "host" + std::to_string(i) + ".example " + other->authorizedKeysLine();
  }
  knownHosts += "[bench.example]:2222 " + host->authorizedKeysLine();
  if (!writeFileAtomic(dir + "/known_hosts", knownHosts, 0600)) return 1;
  KnownHostsFiles files({dir + "/known_hosts"});

  Keyring keyring;
  if (!keyring.replaceAll(
          {{*user, "dorv:bench", KeyUse{true, "bench", {"[bench.example]:2222"}}}})) {
    return 1;
  }
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto quiet = [](int, const std::string&) {};
  auto listen = [&](const std::string& path, KnownHostsFiles* known) {
    Result<std::unique_ptr<AgentListener>> listener = AgentListener::listen(path);
    if (!listener) std::exit(1);
    std::unique_ptr<AgentListener> l = std::move(*listener);
    AgentListener* raw = l.get();
    std::thread([raw, &keyring, known, quiet, devNull] {
      raw->serve(keyring, quiet, known, [devNull](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(devNull, text.data(), text.size());
      });
    }).detach();
    return l;
  };
  auto plain = listen(dir + "/plain.sock", nullptr);
  auto bound = listen(dir + "/bound.sock", &files);

  const std::string sessionId(32, 's');
  Result<std::string> hostSignature = host->sign(sessionId, 0);
  Result<AgentClient> plainClient = AgentClient::connect(dir + "/plain.sock");
  Result<AgentClient> boundClient = AgentClient::connect(dir + "/bound.sock");
  if (!hostSignature || !plainClient || !boundClient) return 1;
  const std::string bind =
      testing::sessionBindRequest(host->publicBlob(), sessionId, *hostSignature);
  Result<std::string> bindReply = boundClient->exchange(bind);
  if (!bindReply || *bindReply != std::string(1, static_cast<char>(agentmsg::kSuccess))) {
    std::fprintf(stderr, "the binding was refused\n");
    return 1;
  }
  const std::string data = testing::userauthRequest(sessionId, *user);

  std::vector<double> ratios;
  std::printf("%-6s %14s %14s %8s\n", "round", "unbound sig/s", "bound sig/s", "ratio");
  for (int round = 1; round <= 7; ++round) {
    const double unboundRate = rate(*plainClient, *user, data);
    const double boundRate = rate(*boundClient, *user, data);
    if (unboundRate == 0 || boundRate == 0) return 1;
    const double ratio = unboundRate / boundRate;  // bound time per signature / unbound
    ratios.push_back(ratio);
    std::printf("%-6d %14.0f %14.0f %8.2f\n", round, unboundRate, boundRate, ratio);
  }
  std::printf(
      "bound/unbound time per Ed25519 login signature: median %.2f, min %.2f "
      "(target <= 1.20)\n",
      bench::median(ratios), bench::minimum(ratios));
  plain->close();
  bound->close();

  // The listing: 2,000 vault keys for vault0.example ... vault1998.example and
  // the bound host; 999 of those hosts known with other host keys.
  std::string hashedKnown;
  std::vector<HeldKey> many;
  for (int i = 0; i < kListedVaultKeys; ++i) {
    Result<SshKey> key = freshEd25519();
    if (!key) return 1;
    const bool last = i == kListedVaultKeys - 1;
    const std::string name =
        last ? "[bench.example]:2222" : "vault" + std::to_string(i) + ".example";
    many.push_back({*key, "dorv:vault " + std::to_string(i), KeyUse{true, name, {name}}});
    if (!last && i < kKnownHosts - 1) {
      Result<SshKey> other = freshEd25519();
      if (!other) return 1;
      hashedKnown += hashedLine(name, *other);
    }
  }
  hashedKnown += hashedLine("[bench.example]:2222", *host);
  if (!writeFileAtomic(dir + "/known_hosts_hashed", hashedKnown, 0600)) return 1;
  KnownHostsFiles hashedFiles({dir + "/known_hosts_hashed"});
  if (!keyring.replaceAll(std::move(many))) return 1;
  auto plainList = listen(dir + "/plain-list.sock", nullptr);
  auto boundList = listen(dir + "/bound-list.sock", &hashedFiles);
  Result<AgentClient> plainLister = AgentClient::connect(dir + "/plain-list.sock");
  Result<AgentClient> boundLister = AgentClient::connect(dir + "/bound-list.sock");
  if (!plainLister || !boundLister) return 1;
  bindReply = boundLister->exchange(bind);
  if (!bindReply || *bindReply != std::string(1, static_cast<char>(agentmsg::kSuccess))) {
    std::fprintf(stderr, "the listing connection's binding was refused\n");
    return 1;
  }
  // The first bound answer judges every key's host afresh (an HMAC per name
  // for hashed lines); later ones find the verdicts remembered.
  auto once = [](AgentClient& client) {
    const auto start = Clock::now();
    if (!client.identities()) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const double firstBound = once(*boundLister), firstUnbound = once(*plainLister);
  std::printf(
      "\nfirst identities answer: bound %.2f ms (nothing remembered yet), unbound %.2f ms\n",
      firstBound, firstUnbound);
  std::vector<double> listRatios;
  std::size_t unboundKeys = 0, boundKeys = 0;
  std::printf("%-6s %14s %14s %8s\n", "round", "unbound list/s", "bound list/s", "ratio");
  for (int round = 1; round <= 7; ++round) {
    const double unboundRate = listingRate(*plainLister, &unboundKeys);
    const double boundRate = listingRate(*boundLister, &boundKeys);
    if (unboundRate == 0 || boundRate == 0) return 1;
    const double ratio = unboundRate / boundRate;
    listRatios.push_back(ratio);
    std::printf("%-6d %14.0f %14.0f %8.2f\n", round, unboundRate, boundRate, ratio);
  }
  std::printf(
      "bound/unbound time per identities answer, %d vault keys, %d hashed known hosts "
      "(%zu keys listed bound, %zu unbound): median %.2f, min %.2f (target <= 1.20)\n",
      kListedVaultKeys, kKnownHosts, boundKeys, unboundKeys, bench::median(listRatios),
      bench::minimum(listRatios));
  plainList->close();
  boundList->close();
  std::filesystem::remove_all(dir);
  return 0;
}
