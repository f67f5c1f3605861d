/*
 * Reads known-hosts text into lines indexed by their decoded key blob and answers whether a host
 * name is listed with a key. add parses each line and keeps those whose blob begins, from its
 * fifth byte, with the line's key type; linesOf gathers the unmarked lines for one key, and
 * KeyLines::lists tests names against them, remembering verdicts in the owner's mutex-guarded map.
 * add empties that map, since new lines can change any verdict. KnownHostsFiles::current stats
 * every path and builds a fresh KnownHosts only when some file's identity, size or mtime differs,
 * handing out shared snapshots.
 */
#include "known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>

#include "base64.h"
#include "file_util.h"
#include "text.h"

namespace dorv {
namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "*" any run, "?" any one character; ASCII case ignored.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // Backtracking match: `star` is the last '*' seen and `mark` the text position it was tried
  // from; on a mismatch the star takes one more character and matching resumes after it. For
  // "*.org" and "a.b.org" the star first takes "a", fails at "b", then takes "a.b" and the rest
  // matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing stars may be left once the text is used up, so "host*" matches "host" while
  // "host?" does not.
  return p == pattern.size();
}

// Any decoding failure gives an empty string, which every caller then rejects by its length check.
std::string decode(std::string_view text) {
  Result<SecureBytes> bytes = standardBase64DecodeSecret(text);
  return bytes ? std::string(bytes->view()) : std::string();
}

// Only called after the "|1|" prefix was seen, which substr(3) drops; the salt and the HMAC are
// separated by the next '|'.
bool hashedNameMatches(std::string_view field, std::string_view name) {
  // |1|salt|hash
  const std::string_view rest = field.substr(3);
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string salt = decode(rest.substr(0, bar));
  const std::string expected = decode(rest.substr(bar + 1));
  // Both the salt and the stored hash must be 20 bytes, the size of a SHA-1 output; anything else
  // never matches.
  if (salt.size() != 20 || expected.size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, salt.data(), salt.size(),
                reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, sizeof mac,
                &length) == nullptr ||
      length != expected.size()) {
    return false;
  }
  // CRYPTO_memcmp takes the same time whatever the bytes, unlike memcmp.
  return CRYPTO_memcmp(mac, expected.data(), length) == 0;
}

// Skips leading spaces and tabs, returns the following run of other characters and moves `line`
// past it; at the end of the line the word is empty.
std::string_view nextWord(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  const std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

}  // namespace

// Only the host is lower-cased; ("Example.COM", "2222") gives "[example.com]:2222", and
// ("Example.COM", "22") gives "example.com".
std::string knownHostsName(std::string_view host, std::string_view port) {
  std::string name;
  for (char c : host) name.push_back(lowerAscii(c));
  if (port.empty() || port == "22") return name;
  return "[" + name + "]:" + std::string(port);
}

bool hostFieldMatches(std::string_view field, std::string_view name) {
  // A hashed field is one name only and is never split at commas.
  if (field.rfind("|1|", 0) == 0) return hashedNameMatches(field, name);
  bool matched = false;
  while (!field.empty()) {
    const auto comma = field.find(',');
    std::string_view pattern = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.remove_prefix(1);
    // Empty patterns, as between ",,", are skipped; a lone negated pattern never sets `matched`,
    // so "!x" matches nothing.
    if (pattern.empty() || !wildcardMatch(pattern, name)) continue;
    if (negated) return false;  // a negated match rules the line out
    matched = true;
  }
  return matched;
}

void KnownHosts::add(std::string_view text, std::size_t file) {
  {
    std::lock_guard lock(verdictsMutex_);
    // Remembered verdicts are dropped first: a new "@revoked" line or a new listing could turn any
    // of them around.
    verdicts_.clear();
  }
  // Counts every line, skipped ones included, so `number` is the line's place in the file from 1.
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    // Lines ending in CRLF lose the '\r' so it does not become part of the last word.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view first = nextWord(line);
    if (first.empty() || first[0] == '#') continue;
    Marker marker = Marker::kNone;
    if (first[0] == '@') {
      if (first == "@revoked") {
        marker = Marker::kRevoked;
      } else if (first == "@cert-authority") {
        marker = Marker::kCertAuthority;
      } else {
        // An unknown marker makes the whole line unusable rather than treating the marker as a
        // host field.
        continue;
      }
      first = nextWord(line);
    }
    const std::string_view type = nextWord(line);
    const std::string_view base64 = nextWord(line);
    if (first.empty() || type.empty() || base64.empty()) continue;
    std::string blob = decode(base64);
    // The blob must be of the type the line names.
    if (blob.size() < 4 + type.size() || blob.compare(4, type.size(), type) != 0) continue;
    // The index is the position the line is about to take in lines_; a multimap, since one key may
    // appear on several lines, marked ones included.
    byKey_.emplace(blob, lines_.size());
    lines_.push_back({file, number, marker, std::string(first), std::move(blob)});
  }
}

void KnownHosts::addUnreadable(std::string reason) {
  // Only the first reason is kept; later unreadable files add nothing to the message.
  if (unreadable_.empty()) unreadable_ = std::move(reason);
}

// The returned pointers point into lines_, so a later add that grows it invalidates them.
KnownHosts::KeyLines KnownHosts::linesOf(std::string_view hostKeyBlob) const {
  KeyLines out;
  out.owner_ = this;
  out.hostKey_ = std::string(hostKeyBlob);
  // A file that could not be read whole may revoke any key.
  if (!unreadable_.empty()) {
    out.revoked_ = true;
    return out;
  }
  const auto [begin, end] = byKey_.equal_range(out.hostKey_);
  for (auto it = begin; it != end; ++it) {
    const Line& line = lines_[it->second];
    // "@cert-authority" lines are neither revoking nor listing, so they count for nothing here.
    if (line.marker == Marker::kRevoked) out.revoked_ = true;
    if (line.marker == Marker::kNone) out.hosts_.push_back(&line.hosts);
  }
  // A revocation wins over any listing of the same key, whatever order the lines came in.
  if (out.revoked_) out.hosts_.clear();
  return out;
}

bool KnownHosts::KeyLines::matches(const std::string& lowered) const {
  for (const std::string* hosts : hosts_) {
    if (hostFieldMatches(*hosts, lowered)) return true;
  }
  return false;
}

bool KnownHosts::KeyLines::lists(std::string_view name) const {
  if (revoked_ || hosts_.empty()) return false;
  const std::string lowered = knownHostsName(name, "");
  // The cache key joins the key blob and the lowered name with '\n', so "EXAMPLE.com" and
  // "example.com" share a verdict.
  std::string question = hostKey_;
  question += '\n';
  question += lowered;
  {
    std::lock_guard lock(owner_->verdictsMutex_);
    if (const auto it = owner_->verdicts_.find(question); it != owner_->verdicts_.end()) {
      return it->second;
    }
  }
  // Matched outside the lock so a slow HMAC does not hold up other lookups; two threads may reach
  // the same verdict, and emplace keeps the first.
  const bool listed = matches(lowered);
  std::lock_guard lock(owner_->verdictsMutex_);
  // At the limit the whole memory is emptied rather than one entry evicted.
  if (owner_->verdicts_.size() >= kMaxRememberedVerdicts) owner_->verdicts_.clear();
  owner_->verdicts_.emplace(std::move(question), listed);
  return listed;
}

bool KnownHosts::lists(std::string_view name, std::string_view hostKeyBlob) const {
  return linesOf(hostKeyBlob).lists(name);
}

// Ignores revocations and keys: any unmarked line whose host field matches is enough.
bool KnownHosts::knowsName(std::string_view name) const {
  const std::string lowered = knownHostsName(name, "");
  for (const Line& line : lines_) {
    if (line.marker == Marker::kNone && hostFieldMatches(line.hosts, lowered)) return true;
  }
  return false;
}

// Unlike knowsName, marked lines count too; numbers come in file order.
std::vector<std::size_t> KnownHosts::matchingLines(std::string_view name, std::size_t file) const {
  const std::string lowered = knownHostsName(name, "");
  std::vector<std::size_t> out;
  for (const Line& line : lines_) {
    if (line.file == file && hostFieldMatches(line.hosts, lowered)) out.push_back(line.number);
  }
  return out;
}

bool KnownHostsFiles::Seen::operator==(const Seen& o) const {
  return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

std::shared_ptr<const KnownHosts> KnownHostsFiles::current() {
  std::vector<Seen> now(paths_.size());
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    struct stat st {};
    // A missing path or one that is not a regular file stays at the default Seen, not present.
    if (::stat(paths_[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    now[i] = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  std::lock_guard lock(mutex_);
  // Stats run before the lock; an unchanged set returns the same shared snapshot, so callers can
  // compare pointers.
  if (loaded_ && now == seen_) return loaded_;
  auto fresh = std::make_shared<KnownHosts>();
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (!now[i].present) continue;
    Result<std::string> text = readFile(paths_[i], kMaxKnownHostsBytes);
    if (text) {
      fresh->add(*text, i);
    } else if (text.error().kind() != kNotFound) {  // gone since the stat: as if absent
      fresh->addUnreadable("known-hosts file " + visible(paths_[i]) + " could not be read whole (" +
                           visible(text.error().message()) + "), so no host key is trusted");
    }
  }
  seen_ = std::move(now);
  loaded_ = std::move(fresh);
  return loaded_;
}

}  // namespace dorv
