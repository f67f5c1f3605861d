/*
 * Keeps the development vault in SQLite. open() applies the schema; each public method takes the
 * one mutex, prepares a Query, binds its parameters in order and steps once, or loops for rows.
 * Query owns its statement. A failed prepare leaves no statement, so step() reports SQLITE_ERROR
 * and callers turn that into an error, nullopt, an empty list or zero.
 */
#include "vault_db.h"

namespace dorv::devvault {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Parameters are numbered from 1 in the order bind is called, so each bind chain must follow the
// order of the ? marks in its SQL.
class Query {
 public:
  Query(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    // On failure raw stays null, so ok() is false and step() returns SQLITE_ERROR without touching
    // SQLite.
    sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    stmt_.reset(raw);
  }
  Query& bind(const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may die before step().
    sqlite3_bind_text(stmt_.get(), ++index_, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Query& bind(std::int64_t value) {
    sqlite3_bind_int64(stmt_.get(), ++index_, value);
    return *this;
  }
  bool ok() const { return stmt_ != nullptr; }
  int step() { return stmt_ ? sqlite3_step(stmt_.get()) : SQLITE_ERROR; }
  // A NULL column gives an empty string. The length comes from sqlite3_column_bytes, called after
  // sqlite3_column_text, so embedded zero bytes are kept.
  std::string text(int column) {
    const auto* p = sqlite3_column_text(stmt_.get(), column);
    return p == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(p),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  Stmt stmt_;
  int index_ = 0;
};

// IF NOT EXISTS lets an existing file be reopened with its data intact. The AUTOINCREMENT seq
// gives the insertion order that records() sorts by.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,
  user_pub TEXT NOT NULL, master_pub TEXT NOT NULL, sealed_user_priv TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS challenges (
  username TEXT PRIMARY KEY, nonce TEXT NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, account_id TEXT NOT NULL,
  type TEXT, title TEXT, url TEXT, icon_url TEXT, folder_id TEXT, nonce TEXT, ciphertext TEXT,
  epoch INTEGER);
)sql";

// Column order must match both account SELECTs: id, username, password_hash, user_pub, master_pub,
// sealed_user_priv.
Account readAccount(Query& q) {
  return {q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5)};
}

}  // namespace

Result<std::unique_ptr<VaultDb>> VaultDb::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // FULLMUTEX lets the handle be shared across threads; the class's own mutex serialises each
  // statement sequence.
  if (sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is read for its
    // message and then closed.
    std::string message = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    return Error("open database " + path + ": " + message);
  }
  // Wrapped before the schema runs, so a schema error path still closes the handle through the
  // unique_ptr.
  std::unique_ptr<VaultDb> db(new VaultDb(raw));
  // Waits up to 5 s for locks held by other connections to the same file, instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  if (Status s = db->exec(kSchema); !s) return s.error();
  return db;
}

VaultDb::~VaultDb() {
  sqlite3_close(db_);
}

// sqlite3_exec runs every statement in the text, which is how the four-table schema goes in one
// call.
Status VaultDb::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(std::string("database: ") + (message ? message : "error"));
    sqlite3_free(message);
    return e;
  }
  return {};
}

Status VaultDb::createAccount(const Account& a) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "INSERT INTO accounts (id, username, password_hash, user_pub, master_pub, "
          "sealed_user_priv) VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(a.id)
      .bind(a.username)
      .bind(a.passwordHash)
      .bind(a.userPub)
      .bind(a.masterPub)
      .bind(a.sealedUserPriv);
  // Every failed insert, whatever its cause, is reported with this one message.
  if (q.step() != SQLITE_DONE) return Error("username already taken");
  return {};
}

std::optional<Account> VaultDb::accountByName(const std::string& username) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "SELECT id, username, password_hash, user_pub, master_pub, sealed_user_priv "
          "FROM accounts WHERE username = ?");
  q.bind(username);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return readAccount(q);
}

std::optional<Account> VaultDb::accountById(const std::string& id) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "SELECT id, username, password_hash, user_pub, master_pub, sealed_user_priv "
          "FROM accounts WHERE id = ?");
  q.bind(id);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return readAccount(q);
}

Status VaultDb::storeToken(const std::string& tokenHash, const std::string& accountId,
                           std::int64_t expiresAt) {
  std::lock_guard lock(mutex_);
  Query q(db_, "INSERT INTO tokens (token_hash, account_id, expires_at) VALUES (?, ?, ?)");
  q.bind(tokenHash).bind(accountId).bind(expiresAt);
  if (q.step() != SQLITE_DONE) return Error(std::string("database: ") + sqlite3_errmsg(db_));
  return {};
}

std::optional<std::string> VaultDb::tokenAccount(const std::string& tokenHash, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Uses a strict comparison, so a token whose expires_at equals now is already dead.
  Query q(db_, "SELECT account_id FROM tokens WHERE token_hash = ? AND expires_at > ?");
  q.bind(tokenHash).bind(now);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return q.text(0);
}

void VaultDb::deleteToken(const std::string& tokenHash) {
  std::lock_guard lock(mutex_);
  Query q(db_, "DELETE FROM tokens WHERE token_hash = ?");
  // The step result is not checked; deleting a missing token changes nothing.
  q.bind(tokenHash).step();
}

Status VaultDb::storeChallenge(const std::string& username, const std::string& nonce,
                               std::int64_t expiresAt) {
  std::lock_guard lock(mutex_);
  // OR REPLACE keeps at most one challenge per username; a new challenge overwrites the old one.
  Query q(db_, "INSERT OR REPLACE INTO challenges (username, nonce, expires_at) VALUES (?, ?, ?)");
  q.bind(username).bind(nonce).bind(expiresAt);
  if (q.step() != SQLITE_DONE) return Error(std::string("database: ") + sqlite3_errmsg(db_));
  return {};
}

// The row is deleted before the expiry check, so every take consumes the challenge. With
// expires_at 100 and now 100, the row is gone and nullopt comes back.
std::optional<std::string> VaultDb::takeChallenge(const std::string& username, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT nonce, expires_at FROM challenges WHERE username = ?");
  q.bind(username);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  std::string nonce = q.text(0);
  const std::int64_t expires = q.integer(1);
  Query del(db_, "DELETE FROM challenges WHERE username = ?");
  del.bind(username).step();
  if (expires <= now) return std::nullopt;
  return nonce;
}

Status VaultDb::addRecord(const std::string& accountId, const StoredRecord& r) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "INSERT INTO records (id, account_id, type, title, url, icon_url, folder_id, nonce, "
          "ciphertext, epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(r.id)
      .bind(accountId)
      .bind(r.type)
      .bind(r.title)
      .bind(r.url)
      .bind(r.iconUrl)
      .bind(r.folderId)
      .bind(r.nonce)
      .bind(r.ciphertext)
      .bind(r.epoch);
  if (q.step() != SQLITE_DONE) return Error(std::string("database: ") + sqlite3_errmsg(db_));
  return {};
}

Status VaultDb::deleteRecord(const std::string& accountId, const std::string& recordId) {
  std::lock_guard lock(mutex_);
  // Matching on account_id as well means a record id from another account deletes nothing and
  // still returns success.
  Query q(db_, "DELETE FROM records WHERE account_id = ? AND id = ?");
  q.bind(accountId).bind(recordId);
  if (q.step() != SQLITE_DONE) return Error(std::string("database: ") + sqlite3_errmsg(db_));
  return {};
}

std::vector<StoredRecord> VaultDb::records(const std::string& accountId, std::int64_t offset,
                                           std::int64_t limit) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "SELECT id, type, title, url, icon_url, folder_id, nonce, ciphertext, epoch FROM records "
          "WHERE account_id = ? ORDER BY seq LIMIT ? OFFSET ?");
  // Binds the limit before the offset to match "LIMIT ? OFFSET ?". With offset 50 and limit 25,
  // this returns the 51st to 75th records by seq; SQLite reads a negative limit as no limit.
  q.bind(accountId).bind(limit).bind(offset);
  std::vector<StoredRecord> out;
  while (q.step() == SQLITE_ROW) {
    // Field order matches StoredRecord: id, type, title, url, iconUrl, folderId, nonce,
    // ciphertext, epoch.
    out.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6),
                   q.text(7), q.integer(8)});
  }
  return out;
}

std::int64_t VaultDb::recordCount(const std::string& accountId) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT COUNT(*) FROM records WHERE account_id = ?");
  q.bind(accountId);
  // A failed step gives 0, the same as an account with no records.
  return q.step() == SQLITE_ROW ? q.integer(0) : 0;
}

}  // namespace dorv::devvault
