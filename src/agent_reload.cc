#include "agent_reload.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <set>
#include <utility>
#include <vector>

#include "agent_paths.h"
#include "captured_run.h"
#include "file_util.h"
#include "host_entry.h"
#include "known_hosts.h"
#include "private_dir.h"
#include "service.h"
#include "session.h"
#include "ssh_config.h"
#include "text.h"

namespace dorv {
namespace {

// The OpenSSH client quotes a refused line in its complaint, and a record's
// value can be long: a skipping line shows at most this much of it.
constexpr std::size_t kMaxComplaintBytes = 300;

constexpr mode_t kKeyFileMode = 0644;
constexpr mode_t kHostsFileMode = 0600;

// The agent's directories, as this reload found them.
struct AgentDirs {
  std::string keys = keysDir();
  std::string conf = confDir();
  // A key file's name is an alias (no "/") and ".pub": joined to the clean
  // keys directory it is a clean path as it stands.
  std::string keyFile(std::string_view name) const {
    std::string path;
    path.reserve(keys.size() + 1 + name.size());
    return path.append(keys).append("/").append(name);
  }
};

// A record the reload serves: its key, and its host entry when it has an alias.
struct Served {
  std::string title;
  SshKey key;
  std::string alias;  // empty: served without a host entry
  std::string block;
  std::string knownHostsName;  // where the key logs in; empty when nowhere
};

// Records with host entries only.
std::string hostsText(const std::vector<const Served*>& served) {
  std::string hosts = kHostsHeader;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (i > 0) hosts += "\n";
    hosts += served[i]->block;
  }
  return hosts;
}

std::vector<const Served*> withEntries(const std::vector<Served>& served,
                                       const std::set<std::size_t>& refused) {
  std::vector<const Served*> out;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (!served[i].alias.empty() && refused.count(i) == 0) out.push_back(&served[i]);
  }
  return out;
}

// ---- Opening the served records ----

// What one "ssh_key" record opened to, from the cache or afresh; nullopt
// (and nothing said) when it does not open or holds no private key text.
struct OpenedKey {
  ReloadCache::Opened opened;
  Result<SshKey> key;
};
std::optional<OpenedKey> openKey(const credential& record, const SecureBytes& sharedSecret,
                                 ReloadCache& cache) {
  // A record listed again as it was opens to what it opened to before.
  if (std::optional<ReloadCache::Opened> seen = cache.takeOpened(record)) {
    if (const SshKey* known = cache.find(seen->digest)) return OpenedKey{std::move(*seen), *known};
  }
  ReloadCache::Opened now;
  now.nonce = record.Nonce;
  now.epoch = record.Epoch;
  now.ciphertext = record.Ciphertext;
  Result<payload> opened = openRecord(sharedSecret, record);
  if (!opened) return std::nullopt;
  const SecureBytes keyText = secretStr(*opened, "privateKey");
  if (keyText.empty()) return std::nullopt;
  now.digest = cache.digest(keyText);
  const SshKey* parsed = cache.find(now.digest);
  Result<SshKey> key =
      parsed != nullptr ? Result<SshKey>(*parsed) : parsePrivateKey(keyText.view(), nullptr);
  now.fields = hostFields(*opened);
  now.alias = str(*opened, "alias");
  return OpenedKey{std::move(now), std::move(key)};
}

// The served records, in listing order: every "ssh_key" record (up to
// kMaxAgentRecords) that opens, whose key parses and whose SSH fields fit a
// host entry, with its Host block. What it says of the others goes to `notes`.
struct OpenedRecords {
  std::vector<Served> served;
  std::vector<std::pair<std::string, std::string>> listed;  // every "ssh_key" record: ID, title
  bool servedAll = true;  // every "ssh_key" record opened, parsed and fit
};
Result<OpenedRecords> openServedRecords(const std::vector<credential>& records,
                                        const SecureBytes& sharedSecret, ReloadCache& cache,
                                        const AgentDirs& dirs, const std::string& socketValue,
                                        std::string& notes) {
  OpenedRecords out;
  std::size_t leftOut = 0;
  for (const credential& record : records) {
    if (record.Type != "ssh_key") continue;
    out.listed.emplace_back(record.ID, record.Title);
    if (out.served.size() >= kMaxAgentRecords) {
      ++leftOut;
      out.servedAll = false;
      continue;
    }
    std::optional<OpenedKey> opened = openKey(record, sharedSecret, cache);
    if (!opened) {
      out.servedAll = false;
      continue;
    }
    if (!opened->key) {
      // The reason may quote the key file (a cipher or key type name): escaped.
      notes += "  skipping " + quote(record.Title) + ": " + visible(opened->key.error().message()) +
               "\n";
      out.servedAll = false;
      continue;
    }
    const HostFields& fields = opened->opened.fields;
    if (const auto fault = checkHostFields(fields)) {
      notes += "  skipping " + quote(record.Title) + ": " + describe(*fault) + "\n";
      out.servedAll = false;
      continue;
    }
    cache.put(opened->opened.digest, *opened->key);
    const HostAlias alias = hostAliasFor(opened->opened.alias, record.Title);
    if (alias.replaced) {
      notes += "  " + quote(record.Title) + ": alias " + quote(opened->opened.alias) +
               " is not a plain host name; using " + quote(alias.alias) + "\n";
    }
    std::string block;
    if (alias.alias.empty()) {
      notes += "  " + quote(record.Title) +
               ": no usable alias; its key is served without a host entry\n";
    } else {
      // Only the socket and the keys directory can make a path the client
      // cannot read; the file name is a plain alias.
      Result<std::string> keyValue = sshConfigPath(dirs.keyFile(alias.alias + ".pub"));
      if (!keyValue) return keyValue.error();
      block = hostBlock(alias.alias, fields, *keyValue, socketValue);
    }
    // Where the client checks the host key is where the key may sign.
    std::string name = !alias.alias.empty()   ? clientKnownHostsName(alias.alias, fields)
                       : !fields.host.empty() ? clientKnownHostsName(fields.host, fields)
                                              : std::string();
    out.served.push_back(
        {record.Title, std::move(*opened->key), alias.alias, std::move(block), std::move(name)});
    cache.remember(record, std::move(opened->opened));
  }
  if (leftOut > 0) {
    notes += "  " + std::to_string(leftOut) +
             " SSH key record(s) left out: the agent serves at most " +
             std::to_string(kMaxAgentRecords) + "\n";
  }
  return out;
}

// ---- Refusing the blocks the OpenSSH client refuses ----

// What the client on PATH says of `text` as a configuration file: nothing
// when it accepts it or no client runs, else its complaints, one per line.
std::optional<std::string> clientRefusal(const std::string& text, const std::string& checkPath) {
  if (!writeFileAtomic(checkPath, text, 0600, Durability::kUnsynced)) return std::nullopt;
  // -G parses and checks every line of every block, matching or not, and
  // connects nowhere; the host name matches no alias.
  Result<CapturedRun> run = runCaptured({"ssh", "-G", "-F", checkPath, "dorv-check.invalid"});
  (void)::remove(checkPath.c_str());
  if (!run || run->exitStatus == 0) return std::nullopt;
  return run->err.empty() ? std::string("the OpenSSH client refuses it") : run->err;
}

// The client's complaint about one line of the checked file: its text after
// "<file> line N: " (or "<file>: line N: "), with N.
std::vector<std::pair<std::size_t, std::string>> complaintsByLine(const std::string& err,
                                                                  const std::string& checkPath) {
  std::vector<std::pair<std::size_t, std::string>> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line = std::string_view(err).substr(start, end - start);
    start = end + 1;
    if (!line.starts_with(checkPath)) continue;
    line.remove_prefix(checkPath.size());
    if (line.starts_with(":")) line.remove_prefix(1);
    if (!line.starts_with(" line ")) continue;
    line.remove_prefix(6);
    std::size_t number = 0, digits = 0;
    while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9') {
      number = number * 10 + static_cast<std::size_t>(line[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits >= line.size() || line[digits] != ':') continue;
    out.emplace_back(number, std::string(trimWhiteSpace(line.substr(digits + 1))));
  }
  return out;
}

std::string firstLine(std::string_view text) {
  return std::string(trimWhiteSpace(text.substr(0, text.find('\n'))));
}

// The served records whose Host blocks the client refuses, each with the
// client's complaint. One client run when the file is accepted; on a refusal
// the bad blocks are found from the line numbers the client names, or else
// one block at a time.
std::map<std::size_t, std::string> refusedBlocks(const std::vector<Served>& served,
                                                 const std::string& checkPath) {
  std::map<std::size_t, std::string> refused;
  std::set<std::size_t> skip;
  for (int round = 0; round < 3; ++round) {
    const std::vector<const Served*> kept = withEntries(served, skip);
    std::optional<std::string> refusal = clientRefusal(hostsText(kept), checkPath);
    if (!refusal) return refused;
    // Line numbers of each block's first line: the header takes two lines,
    // and an empty line separates blocks.
    std::vector<std::pair<std::size_t, std::size_t>> firstLines;  // (line, served index)
    std::size_t line = 3;
    for (const Served* s : kept) {
      firstLines.emplace_back(line, static_cast<std::size_t>(s - served.data()));
      line += static_cast<std::size_t>(std::count(s->block.begin(), s->block.end(), '\n')) + 1;
    }
    bool found = false;
    for (const auto& [number, complaint] : complaintsByLine(*refusal, checkPath)) {
      auto it = std::upper_bound(
          firstLines.begin(), firstLines.end(), number,
          [](std::size_t n, const std::pair<std::size_t, std::size_t>& f) { return n < f.first; });
      if (it == firstLines.begin()) continue;
      const std::size_t index = std::prev(it)->second;
      if (skip.insert(index).second) refused.emplace(index, complaint);
      found = true;
    }
    if (!found) break;
  }
  // The client named no line it refused. When it refuses even a file with no
  // block, no record is at fault (the client cannot run here): nothing more
  // is skipped. Else each remaining block alone.
  if (clientRefusal(kHostsHeader, checkPath)) return refused;
  for (const Served* s : withEntries(served, skip)) {
    const std::size_t index = static_cast<std::size_t>(s - served.data());
    if (std::optional<std::string> refusal = clientRefusal(hostsText({s}), checkPath)) {
      std::string complaint = firstLine(*refusal);
      const auto byLine = complaintsByLine(*refusal, checkPath);
      if (!byLine.empty()) complaint = byLine.front().second;
      refused.emplace(index, complaint);
    }
  }
  return refused;
}

// The client's verdict on the served records' Host blocks: the refused
// ones, by block text, each with its complaint (cut short).
std::map<std::string, std::string> checkHostBlocks(const std::vector<Served>& served,
                                                   const std::string& checkPath) {
  std::map<std::string, std::string> verdict;
  for (const auto& [index, complaint] : refusedBlocks(served, checkPath)) {
    verdict.emplace(served[index].block, truncateBytes(complaint, kMaxComplaintBytes));
  }
  return verdict;
}

// The served records whose Host block the verdict refuses, each skipped with
// the client's complaint in `notes`.
std::set<std::size_t> refuseBlocks(const std::vector<Served>& served,
                                   const std::map<std::string, std::string>& refusedByBlock,
                                   std::string& notes) {
  std::set<std::size_t> refused;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (served[i].alias.empty()) continue;
    auto it = refusedByBlock.find(served[i].block);
    if (it == refusedByBlock.end()) continue;
    notes += "  skipping " + quote(served[i].title) + ": " + visible(it->second) + "\n";
    refused.insert(i);
  }
  return refused;
}

// ---- Filling the keyring ----

// The served records but the refused, as the keyring holds them: each
// distinct key once, under the first title served, for the hosts of every
// record that holds it. All it held is replaced in one step; a locked
// keyring keeps what it holds, and then nothing is served.
struct Filled {
  int count = 0;
  std::vector<const Served*> entries;  // the served records with host entries
};
Filled fillKeyring(Keyring& keyring, const std::vector<Served>& served,
                   const std::set<std::size_t>& refused, std::uint64_t* changes) {
  std::vector<HeldKey> held;
  std::map<std::string, std::size_t> heldByBlob;
  Filled out;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (refused.count(i) != 0) continue;
    ++out.count;
    if (!served[i].alias.empty()) out.entries.push_back(&served[i]);
    auto [at, fresh] = heldByBlob.emplace(served[i].key.publicBlob(), held.size());
    if (fresh) {
      held.push_back(
          {served[i].key, "dorv:" + visible(served[i].title), KeyUse{true, served[i].title, {}}});
    }
    std::vector<std::string>& hosts = held[at->second].use.hosts;
    const std::string& name = served[i].knownHostsName;
    if (!name.empty() && std::find(hosts.begin(), hosts.end(), name) == hosts.end()) {
      hosts.push_back(name);
    }
  }
  // The files then name no key.
  if (!keyring.replaceAll(std::move(held), changes)) return {};
  return out;
}

// ---- Writing the agent's files ----

// New files go in under temporary names and are renamed into place, then
// whatever the new set does not name is removed: readers never find a
// missing or half-written file. A write that fails (a full tmpfs) leaves
// hosts.conf and the older key files as they were.
// The files are made afresh at every start, on the runtime directory's
// tmpfs: they are replaced atomically but not synced, and a file that
// already says the same is left as it is (known from what the last reload
// wrote when nothing has touched the file since, else read).
class FileWriter {
 public:
  FileWriter(const ReloadCache& cache, const DirectoryWatch::Changes& changed)
      : cache_(cache), changed_(changed) {}

  // A file read back must be a regular file (not a link, a FIFO or a device)
  // with the text and mode written; anything else is replaced by the rename.
  bool upToDate(const std::string& path, const std::string& text, mode_t mode) const {
    auto last = cache_.texts.find(path);
    if (last != cache_.texts.end()) {
      if (last->second != text) return false;
      if (!changed_.touched(path)) return true;
    }
    Result<PrivateFile> existing = readPrivateFile(path);
    return existing && existing->mode == mode && existing->text == text;
  }

  Status write(const std::string& path, const std::string& text, mode_t mode) const {
    if (upToDate(path, text, mode)) return {};
    return writeFileAtomic(path, text, mode, Durability::kUnsynced);
  }

 private:
  const ReloadCache& cache_;
  const DirectoryWatch::Changes& changed_;
};

// Key files made ready while the client checks hosts.conf, before it is
// known which records it refuses: each record's file is written under a
// temporary name (or found up to date) and goes in place only when the
// record is still served once the verdict is in. An alias that two records
// share (the file then takes the last one's key) and every record after a
// write that failed are left to be written in place as before.
class StagedKeyFiles {
 public:
  void stage(const std::vector<Served>& served, const AgentDirs& dirs, const FileWriter& writer) {
    std::map<std::string, int> uses;
    for (const Served& s : served) {
      if (!s.alias.empty()) ++uses[s.alias];
    }
    for (const Served& s : served) {
      if (s.alias.empty() || uses[s.alias] != 1) continue;
      std::string path = dirs.keyFile(s.alias + ".pub");
      std::string line = s.key.authorizedKeysLine();
      std::optional<StagedFile> file;
      if (!writer.upToDate(path, line, kKeyFileMode)) {
        Result<StagedFile> written =
            StagedFile::write(path, line, kKeyFileMode, Durability::kUnsynced);
        if (!written) return;
        file = std::move(*written);
      }
      staged_.emplace(std::move(path), Staged{std::move(line), std::move(file)});
    }
  }

  // Puts the record's key file in place as writeFileAtomic would have done
  // here, whether staged or not.
  Status publish(const std::string& path, const std::string& line, const FileWriter& writer) {
    auto it = staged_.find(path);
    if (it == staged_.end() || it->second.text != line) {
      return writer.write(path, line, kKeyFileMode);
    }
    if (!it->second.file) return {};
    Status published = it->second.file->publish();
    it->second.file.reset();
    return published;
  }

  // Removes the temporary files of the records no longer served.
  void discardUnpublished() { staged_.clear(); }

 private:
  struct Staged {
    std::string text;
    std::optional<StagedFile> file;  // none: the file says this already
  };
  std::map<std::string, Staged> staged_;  // the files not published are removed with it
};

// The key files of the records with host entries and hosts.conf naming them,
// then the keys directory cleared of every other file. On a failed write,
// what is on disk is no longer known for certain: the cache keeps the files
// written so far and forgets their texts, and the note says so.
bool writeAgentFiles(const std::vector<const Served*>& entries, Status dirsMade,
                     StagedKeyFiles& staged, const FileWriter& writer, const AgentDirs& dirs,
                     bool keysAsLeft, ReloadCache& cache, std::string& notes) {
  const std::string hosts = hostsText(entries);
  std::map<std::string, std::string> texts;
  std::set<std::string> written;
  Status wrote = dirsMade;
  for (const Served* s : entries) {
    if (!wrote) break;
    const std::string name = s->alias + ".pub";
    const std::string path = dirs.keyFile(name);
    std::string line = s->key.authorizedKeysLine();
    wrote = staged.publish(path, line, writer);
    if (!wrote) break;
    written.insert(name);
    texts.emplace(path, std::move(line));
  }
  staged.discardUnpublished();
  if (wrote) wrote = writer.write(hostsConfPath(), hosts, kHostsFileMode);
  if (!wrote) {
    notes += "  could not write the agent's files (" + visible(wrote.error().message()) +
             "); the previous ones stay\n";
    for (const std::string& name : written) cache.files.insert(dirs.keyFile(name));
    cache.texts.clear();
    return false;
  }
  // The keys directory holds what the last reload left there unless the
  // watch saw something in it since: the same names need no clearing out.
  const bool sameNames = keysAsLeft && cache.files.size() == written.size() + 1 &&
                         std::all_of(written.begin(), written.end(), [&](const std::string& name) {
                           return cache.files.count(dirs.keyFile(name)) != 0;
                         });
  if (!sameNames) {
    removePrivateEntries(runtimeDir(), dirs.keys,
                         [&](const std::string& name) { return written.count(name) == 0; });
  }
  cache.files.clear();
  for (const std::string& name : written) cache.files.insert(dirs.keyFile(name));
  cache.files.insert(hostsConfPath());
  texts.emplace(hostsConfPath(), hosts);
  cache.texts = std::move(texts);
  return true;
}

}  // namespace

ReloadCache::ReloadCache() : hashKey_(crypto_generichash_KEYBYTES) {
  ensureSodium();
  randombytes_buf(hashKey_.data(), hashKey_.size());
}

std::string ReloadCache::digest(const SecureBytes& keyText) const {
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), keyText.data(),
                     keyText.size(), hashKey_.data(), hashKey_.size());
  return out;
}

const SshKey* ReloadCache::find(const std::string& digest) const {
  for (const auto* keys : {&current_, &previous_}) {
    if (auto it = keys->find(digest); it != keys->end()) return &it->second;
  }
  return nullptr;
}

void ReloadCache::beginReload() {
  previous_.swap(current_);
  current_.clear();
  previousRecords_.swap(currentRecords_);
  currentRecords_.clear();
}

std::optional<ReloadCache::Opened> ReloadCache::takeOpened(const credential& record) {
  for (auto* records : {&currentRecords_, &previousRecords_}) {
    auto it = records->find(record.ID);
    if (it != records->end() && it->second.sealedAs(record)) {
      Opened opened = std::move(it->second);
      records->erase(it);
      return opened;
    }
  }
  return std::nullopt;
}

bool ReloadCache::sameAsLast(const std::vector<credential>& records, bool filesAsLeft,
                             std::uint64_t keyringChanges) const {
  if (!lastOutcome || !filesAsLeft || keyringChanges != lastOutcome->keyringChanges) {
    return false;
  }
  std::size_t next = 0;
  for (const credential& record : records) {
    if (record.Type != "ssh_key") continue;
    if (next == lastOutcome->records.size()) return false;
    const auto& [id, title] = lastOutcome->records[next++];
    if (record.ID != id || record.Title != title) return false;
    const auto it = currentRecords_.find(record.ID);
    if (it == currentRecords_.end() || !it->second.sealedAs(record)) return false;
  }
  return next == lastOutcome->records.size();
}

void ReloadCache::remember(const credential& record, Opened opened) {
  currentRecords_.insert_or_assign(record.ID, std::move(opened));
}

DirectoryWatch::Changes ReloadCache::filesChanged(const std::string& keys,
                                                  const std::string& conf) {
  if (!watch_) watch_ = std::make_unique<DirectoryWatch>(std::vector<std::string>{keys, conf});
  return watch_->changes();
}

void ReloadCache::put(const std::string& digest, const SshKey& key) {
  current_.insert_or_assign(digest, key);
}

Result<Reloaded> agentReload(Keyring& keyring, Config& config, const SecureBytes& sharedSecret,
                             ReloadCache& cache, std::timed_mutex* writing) {
  if (Status s = ensureToken(config); !s) return s.error();
  Result<std::vector<credential>> records = fetchListing(config);
  if (!records) return records.error();

  std::unique_lock<std::timed_mutex> holding;
  if (writing != nullptr) holding = std::unique_lock(*writing);
  const AgentDirs dirs;
  Result<std::string> socketValue = sshConfigPath(agentSocketPath());
  if (!socketValue) return socketValue.error();
  // Every key file's path is the keys directory's and a plain alias: the
  // client reads them all back when it reads this one.
  if (Result<std::string> keysValue = sshConfigPath(dirs.keyFile("alias.pub")); !keysValue) {
    return keysValue.error();
  }
  Reloaded reloaded;
  // A directory that cannot be made (or kept ours) is the reason the files
  // below cannot be written: it is what the reload reports. A link in place
  // of one of the agent's directories would take its files, and the clearing
  // out of stray ones, somewhere else: it is replaced.
  const auto replaced = [&reloaded](const std::string& path) {
    reloaded.notes += "  " + quote(path) + " was a symbolic link; replaced by a directory\n";
  };
  Status dirsMade = ensurePrivateDir(runtimeDir(), replaced);
  if (dirsMade) dirsMade = ensurePrivateDir(dirs.keys, replaced);
  if (dirsMade) dirsMade = ensurePrivateDir(dirs.conf, replaced);

  // What changed among the files since the last reload: any file it wrote,
  // any file of the keys directory (where a stray one is removed).
  const DirectoryWatch::Changes changed = cache.filesChanged(dirs.keys, dirs.conf);
  const std::string keysPrefix = dirs.keys + "/";
  const bool keysAsLeft =
      !changed.everything &&
      std::none_of(changed.paths.begin(), changed.paths.end(),
                   [&](const std::string& path) { return path.starts_with(keysPrefix); });
  const bool filesAsLeft =
      keysAsLeft && std::none_of(changed.paths.begin(), changed.paths.end(),
                                 [&](const std::string& path) { return cache.files.count(path); });
  if (cache.sameAsLast(*records, filesAsLeft, keyring.changeCount())) {
    reloaded.notes += cache.lastOutcome->notes;
    reloaded.count = cache.lastOutcome->count;
    return reloaded;
  }

  cache.beginReload();
  cache.lastOutcome.reset();
  // What this reload says of the records, kept for a reload that finds nothing changed.
  std::string notes;
  Result<OpenedRecords> opened =
      openServedRecords(*records, sharedSecret, cache, dirs, *socketValue, notes);
  if (!opened) return opened.error();
  const std::vector<Served>& served = opened->served;

  // hosts.conf is included at the top of ~/.ssh/config: one block the client
  // refuses would stop every ssh. It is checked whole, once per new text;
  // the verdict on the blocks is kept with the text it was made for. The
  // client runs while the key files are written under temporary names; which
  // of them go in place waits for its verdict.
  const std::string candidate = hostsText(withEntries(served, {}));
  const FileWriter writer(cache, changed);
  StagedKeyFiles staged;
  if (cache.checkedHosts != candidate) {
    // Run on a thread of its own; where none can be started, when its
    // verdict is asked for.
    std::future<std::map<std::string, std::string>> checking =
        std::async(std::launch::async | std::launch::deferred, checkHostBlocks, std::cref(served),
                   joinPath({dirs.conf, ".hosts-check"}));
    if (dirsMade) staged.stage(served, dirs, writer);
    cache.refusedByBlock = checking.get();
    cache.checkedHosts = candidate;
  }
  const std::set<std::size_t> refused = refuseBlocks(served, cache.refusedByBlock, notes);

  ReloadCache::Outcome outcome;
  const Filled filled = fillKeyring(keyring, served, refused, &outcome.keyringChanges);
  const bool wrote =
      writeAgentFiles(filled.entries, dirsMade, staged, writer, dirs, keysAsLeft, cache, notes);
  reloaded.count = filled.count;
  if (wrote && opened->servedAll) {
    outcome.records = std::move(opened->listed);
    outcome.count = filled.count;
    outcome.notes = notes;
    cache.lastOutcome = std::move(outcome);
  }
  reloaded.notes += notes;
  return reloaded;
}

}  // namespace dorv
