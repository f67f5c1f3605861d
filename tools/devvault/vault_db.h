// Storage of the development vault in SQLite (a file, or ":memory:").
//
// Tables:
//   accounts   (id, username UNIQUE, password_hash, user_pub, master_pub, sealed_user_priv)
//   tokens     (token_hash PRIMARY KEY, account_id, expires_at)      -- BLAKE2b of the token
//   challenges (username PRIMARY KEY, nonce, expires_at)             -- one open challenge
//   records    (seq INTEGER PRIMARY KEY, id UNIQUE, account_id, type, title, url,
//               icon_url, folder_id, nonce, ciphertext, epoch)
// Every statement is prepared with bound parameters. One mutex serialises use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace dorv::devvault {

struct Account {
  std::string id;
  std::string username;
  std::string passwordHash;
  std::string userPub;         // base64 text
  std::string masterPub;       // base64 text
  std::string sealedUserPriv;  // base64 text, may be empty
};

struct StoredRecord {
  std::string id;
  std::string type;
  std::string title;
  std::string url;
  std::string iconUrl;
  std::string folderId;
  std::string nonce;
  std::string ciphertext;
  std::int64_t epoch = 0;
};

class VaultDb {
 public:
  static Result<std::unique_ptr<VaultDb>> open(const std::string& path);
  ~VaultDb();

  Status createAccount(const Account& account);
  std::optional<Account> accountByName(const std::string& username);
  std::optional<Account> accountById(const std::string& id);

  Status storeToken(const std::string& tokenHash, const std::string& accountId,
                    std::int64_t expiresAt);
  // The account id of a live token.
  std::optional<std::string> tokenAccount(const std::string& tokenHash, std::int64_t now);
  void deleteToken(const std::string& tokenHash);

  Status storeChallenge(const std::string& username, const std::string& nonce,
                        std::int64_t expiresAt);
  // Takes the open challenge (one use only).
  std::optional<std::string> takeChallenge(const std::string& username, std::int64_t now);

  Status addRecord(const std::string& accountId, const StoredRecord& record);
  Status deleteRecord(const std::string& accountId, const std::string& recordId);
  std::vector<StoredRecord> records(const std::string& accountId, std::int64_t offset,
                                    std::int64_t limit);
  std::int64_t recordCount(const std::string& accountId);

 private:
  explicit VaultDb(sqlite3* db) : db_(db) {}
  Status exec(const char* sql);

  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace dorv::devvault
