// One reload of the persistent agent: every vault SSH key into the keyring,
// their public key files and hosts.conf onto disk (layout in agent_paths.h,
// hosts.conf in host_entry.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent_keyring.h"
#include "config.h"
#include "dir_watch.h"
#include "host_entry.h"
#include "list_page.h"
#include "result.h"
#include "secure_buffer.h"
#include "ssh_key.h"

namespace dorv {

// The records one reload serves. The service chooses how many records it
// lists and can list one genuine record under any number of titles; each
// served record costs a key file and a Host block on the runtime tmpfs. A
// real vault holds hundreds of SSH keys, so records past this bound are left
// out (and counted on a status line) rather than fill /run/user.
inline constexpr std::size_t kMaxAgentRecords = 2000;

// What one reload keeps for the next: the keys parsed, by a keyed hash of
// their private key text, so that a reload parses only the records that
// changed; what each served record opened to (the hash of its key text, its
// SSH fields and alias), kept with the nonce, epoch and ciphertext it came
// from, so that a record listed again unchanged is neither decrypted nor read
// again; and the client's verdict on the last hosts.conf text, so that an
// unchanged file is not checked again. The process holds these keys in its
// keyring and writes these fields into hosts.conf anyway; the cache holds no
// private key text.
class ReloadCache {
 public:
  ReloadCache();
  // The keyed hash that names a private key text in the cache (computed once
  // per record, for find and put).
  std::string digest(const SecureBytes& keyText) const;
  // The key parsed from the text with this digest by this reload (records
  // may share a key) or the one before; null when neither parsed it.
  const SshKey* find(const std::string& digest) const;
  // Starts the set of the next reload; keys not put again are forgotten.
  void beginReload();
  void put(const std::string& digest, const SshKey& key);

  // What a served record opened to.
  struct Opened {
    std::string nonce, ciphertext;
    std::int64_t epoch = 0;
    std::string digest;  // of its private key text
    HostFields fields;
    std::string alias;  // the payload's "alias", as stored
    // Whether `record` is sealed as the record this came from.
    bool sealedAs(const credential& record) const {
      return epoch == record.Epoch && nonce == record.Nonce && ciphertext == record.Ciphertext;
    }
  };
  // Takes out what `record` opened to in this reload or the one before, when
  // its nonce, epoch and ciphertext are the same (one copy is kept, not two).
  std::optional<Opened> takeOpened(const credential& record);
  void remember(const credential& record, Opened opened);

  // The last hosts.conf text checked with the OpenSSH client, and the blocks
  // of it the client refused, each with its complaint.
  std::string checkedHosts;
  std::map<std::string, std::string> refusedByBlock;
  // Every file the reloads put in place and left there (key files, hosts.conf).
  std::set<std::string> files;
  // What the last reload wrote to each of them: a file that would get the
  // same text is not read or written again when nothing has touched it since
  // (known from a watch on its directory).
  std::map<std::string, std::string> texts;
  // What changed in the keys and conf directories since the last call; the
  // watch begins with the first call (which reports everything).
  DirectoryWatch::Changes filesChanged(const std::string& keys, const std::string& conf);

  // What the last reload did, kept when it served every "ssh_key" record it
  // was given and wrote its files: a reload given the same records (by ID
  // and title, in order, each with the nonce, epoch and ciphertext it was
  // opened from), with its files as it left them (nothing touched them and
  // nothing new is among the key files) and the keyring as that reload left
  // it, would do exactly the same, and gives this instead.
  struct Outcome {
    std::vector<std::pair<std::string, std::string>> records;  // ID and title
    int count = 0;
    std::string notes;  // what it said on standard error
    std::uint64_t keyringChanges = 0;
  };
  std::optional<Outcome> lastOutcome;
  bool sameAsLast(const std::vector<credential>& records, bool filesAsLeft,
                  std::uint64_t keyringChanges) const;

 private:
  SecureBytes hashKey_;
  std::map<std::string, SshKey> previous_, current_;
  std::map<std::string, Opened> previousRecords_, currentRecords_;  // by record ID
  std::unique_ptr<DirectoryWatch> watch_;
};

// What a reload did: how many records it serves, and what it says of the
// others and of the agent's files, lines of text for standard error (each
// indented by two spaces, escaped where they quote a record or a key file).
struct Reloaded {
  int count = 0;
  std::string notes;
};

// Fetches every record, holds the keys of the "ssh_key" records in the
// keyring (replacing all it held, in one step; each distinct key once) and
// writes their public key files and hosts.conf. A record whose Host block the
// OpenSSH client on PATH refuses is skipped with the client's complaint.
// Returns the number of records served with the notes to print; the vault's
// errors, and a keys directory the client cannot name, are returned before
// anything is touched. Unchanged keys are not parsed again and an unchanged
// hosts.conf is not checked again (the cache keeps what one reload leaves to
// the next). With `writing`, that mutex is held while the files are written.
// The agent's directories are never followed through a link (one found in
// their place is replaced, with a note), and its files are read back only as
// bounded regular files: a file whose text, mode or type is not what was
// written is written again.
//
// The steps, each its own function: the served records are opened (from the
// cache where they are listed as before), the client checks their Host blocks
// while their key files are written under temporary names, the refused
// records are skipped, the keyring is filled, and the key files of the
// records still served are put in place with hosts.conf.
Result<Reloaded> agentReload(Keyring& keyring, Config& config, const SecureBytes& sharedSecret,
                             ReloadCache& cache, std::timed_mutex* writing = nullptr);

}  // namespace dorv
