// The development vault: the vault service's HTTP interface on 127.0.0.1, for
// the demo, the end-to-end tests and benchmarks. Runs in-process (tests) or as
// the dorv-vault command.
//
//   POST /api/user/cmd/register  username, password, userPub, masterPub, sealedUserPriv
//   POST /api/auth/login         username, password        -> {token, expiresAt}
//   POST /api/auth/challenge     username                  -> {sealed}
//   POST /api/auth/verify        username, nonce           -> {token, expiresAt}
//   POST /api/auth/logout        (bearer)                  -> {}
//   GET  /api/user/me            (bearer)                  -> {id, username, userPub, masterPub,
//   sealedUserPriv} GET  /api/credential/?page=N&pageLimit=M (bearer)      -> {items, meta: {total,
//   page, lastPage}}
// Errors are {"error": "..."} with a 4xx status.
//
// Passwords are stored as Argon2id hashes and tokens as BLAKE2b hashes; the
// request log never holds bodies or tokens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "result.h"
#include "secure_buffer.h"
#include "vault_db.h"

namespace httplib {
class Server;
}

namespace dorv::devvault {

// An answer forced for a path (and, for the listing, one page).
struct Fault {
  std::string method;  // "GET" or "POST"
  std::string path;    // without query
  int page = 0;        // 0: any page
  int status = 500;
  std::string body;
  bool truncateBody = false;  // announce the body's length, send half, then close
  int delayMs = 0;            // held back this long, on top of the vault's latency
};

// What a test can check about a request that reached the vault. Kept in
// memory only (bodies hold passwords); the printed log line has neither.
struct RequestRecord {
  std::string method;
  std::string target;  // path and query
  int status = 0;
  std::string authorization;
  std::string contentType;
  std::string body;
};

// A certificate chain and its private key, both PEM files, for https.
struct TlsFiles {
  std::string certificate;
  std::string privateKey;
};

class VaultServer {
 public:
  // `dbPath` is a SQLite file or ":memory:". With `tls`, the vault speaks
  // https only.
  static Result<std::unique_ptr<VaultServer>> create(const std::string& dbPath,
                                                     const std::optional<TlsFiles>& tls = {});
  ~VaultServer();

  // Binds 127.0.0.1:port (0 picks a free port) and serves on a thread.
  Status start(int port);
  // Serves on the calling thread until stop().
  Status run(int port);
  void stop();
  int port() const { return port_; }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  void setTokenTtl(std::int64_t seconds) { tokenTtl_ = seconds; }
  // Every answer is held back this long, as a distant vault's would be by the
  // round trip.
  void setLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }
  // Answers every request with "Connection: close", as some proxies do;
  // before start() only.
  void closeEveryConnection();
  void addFault(Fault fault);
  void clearFaults();
  // One line per request ("METHOD target status") goes here; stderr when unset.
  void setLogSink(std::function<void(const std::string&)> sink);
  std::vector<RequestRecord> requests() const;
  void clearRequests();
  // Requests that have arrived for `path`, answered or not (a request is
  // recorded above only once answered, after any latency or delay).
  int arrivals(const std::string& path) const;

  VaultDb& db() { return *db_; }

  // Adds a record for `username`, as another client of the vault would.
  Result<std::string> addRecord(const std::string& username, StoredRecord record);
  Status deleteRecord(const std::string& username, const std::string& recordId);

 private:
  VaultServer(std::unique_ptr<VaultDb> db, std::unique_ptr<httplib::Server> http, bool tls);
  void installRoutes();
  Status bind(int port);

  std::unique_ptr<VaultDb> db_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<std::int64_t> tokenTtl_{3600};
  std::atomic<std::int64_t> latencyMs_{0};
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  std::vector<RequestRecord> requests_;
  std::map<std::string, int> arrivals_;
  std::function<void(const std::string&)> logSink_;
};

// A random identifier in the 8-4-4-4-12 hexadecimal form.
std::string newId();

}  // namespace dorv::devvault
