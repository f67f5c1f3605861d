#include "agent_reload.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "agent_paths.h"
#include "captured_run.h"
#include "file_util.h"
#include "host_entry.h"
#include "known_hosts.h"
#include "output.h"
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

}  // namespace

bool isUsableAlias(std::string_view alias) {
  if (alias.empty() || alias == "." || alias == "..") return false;
  for (char c : alias) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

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

Result<int> agentReload(Keyring& keyring, Config& config, const SecureBytes& sharedSecret,
                        ReloadCache* cache, std::timed_mutex* writing) {
  if (Status s = ensureToken(config); !s) return s.error();
  Result<std::vector<credential>> records = fetchListing(config);
  if (!records) return records.error();

  std::unique_lock<std::timed_mutex> holding;
  if (writing != nullptr) holding = std::unique_lock(*writing);
  const std::string keys = keysDir();
  const std::string conf = confDir();
  // A key file's name is an alias (no "/") and ".pub": joined to the clean
  // keys directory it is a clean path as it stands.
  const auto keyFile = [&keys](std::string_view name) {
    std::string path;
    path.reserve(keys.size() + 1 + name.size());
    return path.append(keys).append("/").append(name);
  };
  Result<std::string> socketValue = sshConfigPath(agentSocketPath());
  if (!socketValue) return socketValue.error();
  // A directory that cannot be made (or kept ours) is the reason the files
  // below cannot be written: it is what the reload reports. A link in place of one of the agent's directories would take its files,
  // and the clearing out of stray ones, somewhere else: it is replaced.
  std::string replacedLinks;
  const auto replaced = [&replacedLinks](const std::string& path) {
    replacedLinks += "  " + quote(path) + " was a symbolic link; replaced by a directory\n";
  };
  Status dirs = ensurePrivateDir(runtimeDir(), replaced);
  if (dirs) dirs = ensurePrivateDir(keys, replaced);
  if (dirs) dirs = ensurePrivateDir(conf, replaced);
  writeErr(replacedLinks);

  // What changed among the files since the last reload: any file it wrote,
  // any file of the keys directory (where a stray one is removed).
  const DirectoryWatch::Changes changed =
      cache != nullptr ? cache->filesChanged(keys, conf) : DirectoryWatch::Changes{};
  const std::string keysPrefix = keys + "/";
  const bool keysAsLeft =
      cache != nullptr && !changed.everything &&
      std::none_of(changed.paths.begin(), changed.paths.end(),
                   [&](const std::string& path) { return path.starts_with(keysPrefix); });
  const bool filesAsLeft =
      keysAsLeft && std::none_of(changed.paths.begin(), changed.paths.end(),
                                 [&](const std::string& path) { return cache->files.count(path); });
  if (cache != nullptr && cache->sameAsLast(*records, filesAsLeft, keyring.changeCount())) {
    writeErr(cache->lastOutcome->notes);
    return cache->lastOutcome->count;
  }
  // What this reload says, kept for a reload that finds nothing changed.
  std::string notes;
  const auto note = [&notes](const std::string& text) {
    writeErr(text);
    notes += text;
  };
  ReloadCache::Outcome outcome;
  bool servedAll = true;  // every "ssh_key" record opened, parsed and checked

  if (cache != nullptr) {
    cache->beginReload();
    cache->lastOutcome.reset();
  }
  std::vector<Served> served;
  std::size_t leftOut = 0;
  for (const credential& record : *records) {
    if (record.Type != "ssh_key") continue;
    outcome.records.emplace_back(record.ID, record.Title);
    if (served.size() >= kMaxAgentRecords) {
      ++leftOut;
      servedAll = false;
      continue;
    }
    // A record listed again as it was opens to what it opened to before.
    std::optional<ReloadCache::Opened> seen =
        cache != nullptr ? cache->takeOpened(record) : std::nullopt;
    const SshKey* known = seen ? cache->find(seen->digest) : nullptr;
    ReloadCache::Opened now;
    Result<SshKey> key = Error("not parsed");
    if (known != nullptr) {
      now = std::move(*seen);
      key = *known;
    } else {
      now.nonce = record.Nonce;
      now.epoch = record.Epoch;
      now.ciphertext = record.Ciphertext;
      Result<payload> opened = openRecord(sharedSecret, record);
      if (!opened) {
        servedAll = false;
        continue;
      }
      const SecureBytes keyText = secretStr(*opened, "privateKey");
      if (keyText.empty()) {
        servedAll = false;
        continue;
      }
      if (cache != nullptr) now.digest = cache->digest(keyText);
      const SshKey* parsed = cache != nullptr ? cache->find(now.digest) : nullptr;
      key = parsed != nullptr ? Result<SshKey>(*parsed) : parsePrivateKey(keyText.view(), nullptr);
      now.fields = hostFields(*opened);
      now.alias = str(*opened, "alias");
    }
    if (!key) {
      // The reason may quote the key file (a cipher or key type name): escaped.
      note("  skipping " + quote(record.Title) + ": " + visible(key.error().message()) + "\n");
      servedAll = false;
      continue;
    }
    const HostFields& fields = now.fields;
    if (const auto fault = checkHostFields(fields)) {
      note("  skipping " + quote(record.Title) + ": " + describe(*fault) + "\n");
      servedAll = false;
      continue;
    }
    if (cache != nullptr) {
      cache->put(now.digest, *key);
      cache->remember(record, now);
    }

    std::string alias = now.alias;
    if (!alias.empty() && !isUsableAlias(alias)) {
      const std::string fallback = slugify(record.Title);
      note("  " + quote(record.Title) + ": alias " + quote(alias) +
           " is not a plain host name; using " + quote(fallback) + "\n");
      alias = fallback;
    } else if (alias.empty()) {
      alias = slugify(record.Title);
    }
    std::string block;
    if (alias.empty()) {
      note("  " + quote(record.Title) +
           ": no usable alias; its key is served without a host entry\n");
    } else {
      // Only the socket and the keys directory can make a path the client
      // cannot read; the file name is a plain alias.
      Result<std::string> keyValue = sshConfigPath(keyFile(alias + ".pub"));
      if (!keyValue) return keyValue.error();
      block = hostBlock(alias, fields, *keyValue, *socketValue);
    }
    // Where the client checks the host key is where the key may sign.
    std::string name = !alias.empty()         ? clientKnownHostsName(alias, fields)
                       : !fields.host.empty() ? clientKnownHostsName(fields.host, fields)
                                              : std::string();
    served.push_back(
        {record.Title, std::move(*key), std::move(alias), std::move(block), std::move(name)});
  }
  if (leftOut > 0) {
    note("  " + std::to_string(leftOut) + " SSH key record(s) left out: the agent serves at most " +
         std::to_string(kMaxAgentRecords) + "\n");
  }

  // hosts.conf is included at the top of ~/.ssh/config: one block the client
  // refuses would stop every ssh. It is checked whole, once per new text;
  // the verdict on the blocks is kept with the text it was made for.
  const std::string candidate = hostsText(withEntries(served, {}));
  std::map<std::string, std::string> checked;
  const bool known = cache != nullptr && cache->checkedHosts == candidate;
  if (!known) {
    for (const auto& [index, complaint] : refusedBlocks(served, joinPath({conf, ".hosts-check"}))) {
      checked.emplace(served[index].block, truncateBytes(complaint, kMaxComplaintBytes));
    }
    if (cache != nullptr) {
      cache->checkedHosts = candidate;
      cache->refusedByBlock = checked;
    }
  }
  const std::map<std::string, std::string>& refusedByBlock =
      known ? cache->refusedByBlock : checked;
  std::set<std::size_t> refused;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (served[i].alias.empty()) continue;
    auto it = refusedByBlock.find(served[i].block);
    if (it == refusedByBlock.end()) continue;
    note("  skipping " + quote(served[i].title) + ": " + visible(it->second) + "\n");
    refused.insert(i);
  }

  // The keyring holds each distinct key once, under the first title served,
  // for the hosts of every record that holds it.
  std::vector<HeldKey> held;
  std::map<std::string, std::size_t> heldByBlob;
  std::vector<const Served*> entries;
  int count = 0;
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (refused.count(i) != 0) continue;
    ++count;
    if (!served[i].alias.empty()) entries.push_back(&served[i]);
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
  if (!keyring.replaceAll(std::move(held), &outcome.keyringChanges)) {
    // A locked keyring keeps what it holds; the files then name no key.
    count = 0;
    entries.clear();
  }
  const std::string hosts = hostsText(entries);

  // New files go in under temporary names and are renamed into place, then
  // whatever the new set does not name is removed: readers never find a
  // missing or half-written file. A write that fails (a full tmpfs) leaves
  // hosts.conf and the older key files as they were.
  // The files are made afresh at every start, on the runtime directory's
  // tmpfs: they are replaced atomically but not synced, and a file that
  // already says the same is left as it is (known from what the last reload
  // wrote when nothing has touched the file since, else read).
  std::map<std::string, std::string> texts;
  // A file read back must be a regular file (not a link, a FIFO or a device)
  // with the text and mode written; anything else is replaced by the rename.
  auto upToDate = [&](const std::string& path, const std::string& text, mode_t mode) {
    if (cache != nullptr) {
      auto last = cache->texts.find(path);
      if (last != cache->texts.end()) {
        if (last->second != text) return false;
        if (!changed.touched(path)) return true;
      }
    }
    Result<PrivateFile> existing = readPrivateFile(path);
    return existing && existing->mode == mode && existing->text == text;
  };
  std::set<std::string> written;
  Status wrote = dirs;
  for (const Served* s : entries) {
    if (!wrote) break;
    const std::string name = s->alias + ".pub";
    const std::string path = keyFile(name);
    std::string line = s->key.authorizedKeysLine();
    if (!upToDate(path, line, kKeyFileMode)) {
      wrote = writeFileAtomic(path, line, kKeyFileMode, Durability::kUnsynced);
      if (!wrote) break;
    }
    written.insert(name);
    texts.emplace(path, std::move(line));
  }
  if (wrote && !upToDate(hostsConfPath(), hosts, kHostsFileMode)) {
    wrote = writeFileAtomic(hostsConfPath(), hosts, kHostsFileMode, Durability::kUnsynced);
  }
  if (!wrote) {
    writeErr("  could not write the agent's files (" + visible(wrote.error().message()) +
             "); the previous ones stay\n");
    if (cache != nullptr) {
      for (const std::string& name : written) cache->files.insert(keyFile(name));
      // What is on disk is no longer known for certain: read it next time.
      cache->texts.clear();
    }
    return count;
  }
  // The keys directory holds what the last reload left there unless the
  // watch saw something in it since: the same names need no clearing out.
  const bool sameNames = keysAsLeft && cache->files.size() == written.size() + 1 &&
                         std::all_of(written.begin(), written.end(), [&](const std::string& name) {
                           return cache->files.count(keyFile(name)) != 0;
                         });
  if (!sameNames) {
    removePrivateEntries(runtimeDir(), keys,
                         [&](const std::string& name) { return written.count(name) == 0; });
  }
  if (cache != nullptr) {
    cache->files.clear();
    for (const std::string& name : written) cache->files.insert(keyFile(name));
    cache->files.insert(hostsConfPath());
    texts.emplace(hostsConfPath(), hosts);
    cache->texts = std::move(texts);
    if (servedAll) {
      outcome.count = count;
      outcome.notes = std::move(notes);
      cache->lastOutcome = std::move(outcome);
    }
  }
  return count;
}

}  // namespace dorv
