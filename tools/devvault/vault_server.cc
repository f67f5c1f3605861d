#include "vault_server.h"

#include <httplib.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "account_keys.h"
#include "base64.h"

namespace dorv::devvault {
namespace {

using Json = nlohmann::json;

// Wall-clock seconds since the Unix epoch; token expiries and the challenge lifetime are computed
// and checked in these units.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats epoch seconds as a UTC timestamp ending in a literal Z; the text is 20 characters for
// four-digit years, which fits the 32-byte buffer with its terminator.
std::string rfc3339(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// issueToken stores this unkeyed 32-byte generic hash, base64-encoded, and authorise and logout
// look tokens up by it, so all three must derive it the same way.
std::string tokenHash(const std::string& token) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return b64encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Base64 text of `bytes` random bytes from libsodium's generator; the encoded text is longer than
// `bytes`.
std::string randomText(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return b64encode(raw);
}

// Value of one hex digit in either case, or -1, which formDecode reads as "not an escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-urlencoded text: '+' becomes a space and %XY becomes one byte. A '%' not followed
// by two hex digits is kept as is, e.g. "50%+off" gives "50% off" and "a%41" gives "aA".
std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits on '&', then each pair at its first '='. A key with no '=' maps to an empty string, empty
// pairs from "&&" are skipped, and a later duplicate key overwrites an earlier one. Looping while
// start <= size reads a last pair with no trailing '&', e.g. "a=1&b" gives {a:"1", b:""}. An empty
// body yields an empty map.
std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view pair(body.data() + start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      form[formDecode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return form;
}

// Every JSON answer, success or error, is written through here with the JSON content type.
void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, Json{{"error", message}});
}

// True only for base64 text that decodes to exactly 32 bytes; text that fails to decode is
// rejected through the Result.
bool isKey(const std::string& text) {
  Result<std::string> bytes = b64decode(text);
  return bytes && bytes->size() == 32;
}

}  // namespace

// Forces the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the random-UUID
// layout. The 32 hex digits and four dashes fill 36 characters, and out[37] adds room for the
// terminator.
std::string newId() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Opens the database first, so a bad path fails before any server is built. With tls, the
// certificate and key are loaded now and is_valid() reports an unreadable pair. The SSLServer is
// kept through the base-class pointer, and tls_ only chooses the scheme url() reports.
Result<std::unique_ptr<VaultServer>> VaultServer::create(const std::string& dbPath,
                                                         const std::optional<TlsFiles>& tls) {
  ensureSodium();
  Result<std::unique_ptr<VaultDb>> db = VaultDb::open(dbPath);
  if (!db) return db.error();
  std::unique_ptr<httplib::Server> http;
  if (tls) {
    auto https =
        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str());
    if (!https->is_valid()) {
      return Error("could not load the TLS certificate " + tls->certificate + " with the key " +
                   tls->privateKey);
    }
    http = std::move(https);
  } else {
    http = std::make_unique<httplib::Server>();
  }
  return std::unique_ptr<VaultServer>(
      new VaultServer(std::move(*db), std::move(http), tls.has_value()));
}

VaultServer::VaultServer(std::unique_ptr<VaultDb> db, std::unique_ptr<httplib::Server> http,
                         bool tls)
    : db_(std::move(db)), http_(std::move(http)), tls_(tls) {
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm holds the body back until the client's delayed ACK on a kept-alive connection.
  http_->set_tcp_nodelay(true);
  // As a production server would, keep a connection for many requests
  // (the library's default closes it after five).
  http_->set_keep_alive_max_count(1000);
  // Routes are installed once, here, so they are in place before start or run binds and listens.
  installRoutes();
}

// Stopping first joins any serving thread before the std::thread member is destroyed; destroying a
// joinable std::thread calls std::terminate.
VaultServer::~VaultServer() {
  stop();
}

// The pre-routing hook scans faults in insertion order, so the first matching fault added wins.
void VaultServer::addFault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void VaultServer::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void VaultServer::setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  logSink_ = std::move(sink);
}

// Returns a copy, so a test can inspect it while handlers keep appending.
std::vector<RequestRecord> VaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A keep-alive count of 1 makes the library close each connection after its first request.
void VaultServer::closeEveryConnection() {
  http_->set_keep_alive_max_count(1);
}

// Counts are keyed by path without query, so every page of the listing shares one count. find does
// not insert, so an unseen path reads 0.
int VaultServer::arrivals(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = arrivals_.find(path);
  return it == arrivals_.end() ? 0 : it->second;
}

void VaultServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Writes straight to the database, bypassing HTTP and the request log. An empty id is filled by
// newId(), and the id actually used is returned.
Result<std::string> VaultServer::addRecord(const std::string& username, StoredRecord record) {
  std::optional<Account> account = db_->accountByName(username);
  if (!account) return Error("no account named " + username);
  if (record.id.empty()) record.id = newId();
  if (Status s = db_->addRecord(account->id, record); !s) return s.error();
  return record.id;
}

Status VaultServer::deleteRecord(const std::string& username, const std::string& recordId) {
  std::optional<Account> account = db_->accountByName(username);
  if (!account) return Error("no account named " + username);
  return db_->deleteRecord(account->id, recordId);
}

// Binds only the loopback address. Port 0 lets the library choose a free port, which is stored for
// port() and url(); a non-positive result means the bind failed.
Status VaultServer::bind(int port) {
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Error("could not bind 127.0.0.1");
  } else {
    if (!http_->bind_to_port("127.0.0.1", port)) {
      return Error("could not bind 127.0.0.1:" + std::to_string(port));
    }
    port_ = port;
  }
  return {};
}

// Listening runs on thread_. The loop polls is_running every millisecond, giving up after 5000
// polls (about five seconds), so a request made right after start returns is not refused.
Status VaultServer::start(int port) {
  if (Status s = bind(port); !s) return s;
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  for (int waited = 0; !http_->is_running(); ++waited) {
    if (waited == 5000) return Error("the development vault did not start serving");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

// Blocks in listen_after_bind until stop() is called from another thread.
Status VaultServer::run(int port) {
  if (Status s = bind(port); !s) return s;
  if (!http_->listen_after_bind()) return Error("the server stopped with an error");
  return {};
}

// http stop makes listen_after_bind return, and only then can the thread made by start be joined.
void VaultServer::stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void VaultServer::installRoutes() {
  auto& http = *http_;

  // Requests are recorded before the answer goes out, so a test that has its
  // answer also sees the record; the printed line carries no body or token.
  auto record = [this](const httplib::Request& req, const httplib::Response& res) {
    // Keeps method, target with query, status, Authorization, Content-Type and body in memory
    // only; the sink or stderr receives just the short line below.
    RequestRecord entry{req.method,
                        req.target,
                        res.status,
                        req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type"),
                        req.body};
    // The sink is copied under the lock and called outside it, so a sink that calls back into the
    // server, such as requests(), does not deadlock on the non-recursive mutex.
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(entry));
      sink = logSink_;
    }
    const std::string line = req.method + " " + req.target + " " + std::to_string(res.status);
    if (sink) {
      sink(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  // Runs for routed answers; the pre-routing hook calls record itself for the fault answers it
  // makes.
  http.set_post_routing_handler(record);

  // The arrival is counted before any sleep, so arrivals() already sees a request that is still
  // being delayed. A fault matches on method and path. A nonzero page also requires the query's
  // page value to equal it as text, e.g. page=3 matches but page=03 does not.
  http.set_pre_routing_handler([this, record](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> hit;
    {
      std::lock_guard lock(mutex_);
      ++arrivals_[req.path];
      for (const Fault& f : faults_) {
        if (f.method != req.method || f.path != req.path) continue;
        if (f.page != 0 && req.get_param_value("page") != std::to_string(f.page)) continue;
        hit = f;
        break;
      }
    }
    // Latency applies to every request and a hit's delayMs adds to it, e.g. 100 ms latency plus 50
    // ms delay sleeps 150 ms. The sleep happens outside the lock, so other requests are not held
    // up.
    const std::int64_t delay = latencyMs_ + (hit ? hit->delayMs : 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Unhandled lets the request go on to the routes below.
    if (!hit) return httplib::Server::HandlerResponse::Unhandled;
    res.status = hit->status;
    if (hit->truncateBody) {
      const std::string body = hit->body;
      // The provider announces the full length but writes only the first half, once, e.g.
      // Content-Length 10 with 5 bytes sent. The body is captured by value so it outlives this
      // hook.
      res.set_content_provider(body.size(), "application/json",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body.data(), body.size() / 2);
                                 return false;  // close the connection with the body cut short
                               });
    } else {
      res.set_content(hit->body, "application/json");
    }
    record(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // The account of the request's bearer token, or a 401 already written.
  auto authorise = [this](const httplib::Request& req,
                          httplib::Response& res) -> std::optional<Account> {
    // Only a header beginning with exactly "Bearer " counts. The rest is hashed and looked up
    // along with the current time, and a token whose account no longer exists also gets 401.
    // Callers must return without writing anything when this yields nullopt.
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) == 0) {
      if (auto id = db_->tokenAccount(tokenHash(header.substr(prefix.size())), nowSeconds())) {
        if (auto account = db_->accountById(*id)) return account;
      }
    }
    fail(res, 401, "unauthorized");
    return std::nullopt;
  };

  auto issueToken = [this](httplib::Response& res, const Account& account) {
    // The token text is returned to the client only here; the database gets its hash and an expiry
    // of now plus tokenTtl_, 3600 s unless setTokenTtl changed it. For example, at second 1000
    // with the default, expiresAt is the timestamp of second 4600.
    const std::string token = randomText(32);
    const std::int64_t expires = nowSeconds() + tokenTtl_.load();
    if (Status s = db_->storeToken(tokenHash(token), account.id, expires); !s) {
      return fail(res, 500, s.error().message());
    }
    reply(res, 200, Json{{"token", token}, {"expiresAt", rfc3339(expires)}});
  };

  http.Post("/api/user/cmd/register", [this](const httplib::Request& req, httplib::Response& res) {
    // Indexing the map inserts empty values for missing fields, so an absent field reads as empty.
    // Both checks run before the memory-hard password hash. sealedUserPriv is stored as given,
    // even when empty, and any createAccount failure is answered 409 with its message.
    auto form = parseForm(req.body);
    if (form["username"].empty() || form["password"].empty()) {
      return fail(res, 400, "username and password are required");
    }
    if (!isKey(form["userPub"]) || !isKey(form["masterPub"])) {
      return fail(res, 400, "userPub and masterPub must be 32-byte keys");
    }
    char hash[crypto_pwhash_STRBYTES];
    const std::string& password = form["password"];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
      return fail(res, 500, "could not hash the password");
    }
    Account account{newId(),         form["username"],  hash,
                    form["userPub"], form["masterPub"], form["sealedUserPriv"]};
    if (Status s = db_->createAccount(account); !s) return fail(res, 409, s.error().message());
    reply(res, 200, Json{{"id", account.id}});
  });

  http.Post("/api/auth/login",
            [this, issueToken](const httplib::Request& req, httplib::Response& res) {
              auto form = parseForm(req.body);
              std::optional<Account> account = db_->accountByName(form["username"]);
              const std::string& password = form["password"];
              // An unknown user and a wrong password get the same 401 and message; the hash is
              // checked only when the account exists.
              if (!account || crypto_pwhash_str_verify(account->passwordHash.c_str(),
                                                       password.data(), password.size()) != 0) {
                return fail(res, 401, "invalid username or password");
              }
              issueToken(res, *account);
            });

  // Seals 32 random bytes to the account's stored userPub, so only the matching private key can
  // open them, and stores their base64 with a 60-second lifetime. No account, or a userPub that
  // does not decode to 32 bytes, gives 404. The sealed output is crypto_box_SEALBYTES longer than
  // the nonce.
  http.Post("/api/auth/challenge", [this](const httplib::Request& req, httplib::Response& res) {
    auto form = parseForm(req.body);
    std::optional<Account> account = db_->accountByName(form["username"]);
    Result<std::string> userPub = account ? b64decode(account->userPub) : Error("no account");
    if (!account || !userPub || userPub->size() != 32) return fail(res, 404, "unknown user");
    std::string nonce(32, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    std::string sealed(crypto_box_SEALBYTES + nonce.size(), '\0');
    crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                    reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                    reinterpret_cast<const unsigned char*>(userPub->data()));
    if (Status s = db_->storeChallenge(account->username, b64encode(nonce), nowSeconds() + 60);
        !s) {
      return fail(res, 500, s.error().message());
    }
    reply(res, 200, Json{{"sealed", b64encode(sealed)}});
  });

  http.Post("/api/auth/verify",
            [this, issueToken](const httplib::Request& req, httplib::Response& res) {
              auto form = parseForm(req.body);
              std::optional<Account> account = db_->accountByName(form["username"]);
              // takeChallenge is called only for a known account. The client must send the nonce
              // in the same base64 form that was stored. Lengths are checked first because
              // sodium_memcmp compares a fixed count, and the comparison then runs in constant
              // time.
              std::optional<std::string> expected =
                  account ? db_->takeChallenge(account->username, nowSeconds()) : std::nullopt;
              const std::string& given = form["nonce"];
              if (!expected || expected->size() != given.size() ||
                  sodium_memcmp(expected->data(), given.data(), given.size()) != 0) {
                return fail(res, 401, "challenge not answered");
              }
              issueToken(res, *account);
            });

  // Always answers 200 with {}, whether or not a token was sent or known; substr(7) skips the
  // seven characters of "Bearer ".
  http.Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) db_->deleteToken(tokenHash(header.substr(7)));
    reply(res, 200, Json::object());
  });

  // Returns the authorised account's stored public fields and sealed private key; the password
  // hash is not sent.
  http.Get("/api/user/me", [authorise](const httplib::Request& req, httplib::Response& res) {
    std::optional<Account> account = authorise(req, res);
    if (!account) return;
    reply(res, 200,
          Json{{"id", account->id},
               {"username", account->username},
               {"userPub", account->userPub},
               {"masterPub", account->masterPub},
               {"sealedUserPriv", account->sealedUserPriv}});
  });

  http.Get("/api/credential/",
           [this, authorise](const httplib::Request& req, httplib::Response& res) {
             std::optional<Account> account = authorise(req, res);
             if (!account) return;
             // Defaults are page 1 and 100 items. stoll throws on non-numeric or out-of-range
             // text, which is answered 400, but it accepts leading digits such as "2x" as 2.
             std::int64_t page = 1;
             std::int64_t limit = 100;
             try {
               if (req.has_param("page")) page = std::stoll(req.get_param_value("page"));
               if (req.has_param("pageLimit")) limit = std::stoll(req.get_param_value("pageLimit"));
             } catch (const std::exception&) {
               return fail(res, 400, "page and pageLimit must be numbers");
             }
             if (page < 1 || limit < 1 || limit > 1000)
               return fail(res, 400, "page or pageLimit out of range");
             const std::int64_t total = db_->recordCount(account->id);
             // lastPage is the ceiling of total/limit, but at least 1; e.g. total 250 with limit
             // 100 gives 3, and total 0 gives 1. A page past lastPage is not rejected here; its
             // items come from an offset of (page-1)*limit.
             const std::int64_t lastPage = std::max<std::int64_t>(1, (total + limit - 1) / limit);
             Json items = Json::array();
             for (const StoredRecord& r : db_->records(account->id, (page - 1) * limit, limit)) {
               items.push_back(Json{{"id", r.id},
                                    {"type", r.type},
                                    {"title", r.title},
                                    {"url", r.url},
                                    {"iconUrl", r.iconUrl},
                                    {"folderId", r.folderId},
                                    {"nonce", r.nonce},
                                    {"ciphertext", r.ciphertext},
                                    {"epoch", r.epoch}});
             }
             reply(res, 200,
                   Json{{"items", items},
                        {"meta", {{"total", total}, {"page", page}, {"lastPage", lastPage}}}});
           });
}

}  // namespace dorv::devvault
