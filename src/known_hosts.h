// The OpenSSH client's known-hosts files, read to decide whether a server host
// key belongs to a host name.
//
// Each line: an optional marker ("@revoked", "@cert-authority"), the host
// field, the key type, the base64 key, an optional comment; blank lines and
// lines starting with "#" are skipped, as are lines that do not parse. The host
// field is either a comma-separated list of patterns ("*" and "?" wildcards,
// "!" negates; compared without regard to ASCII case) or one hashed name
// "|1|<base64 salt>|<base64 HMAC-SHA1 of the name keyed with the salt>". A
// name is "host", or "[host]:port" for a port other than 22.
//
// A name is listed with a key when a line without a marker matches the name
// and holds the key, and no "@revoked" line holds the key: a revoked key is
// refused for every host, whatever its line's patterns. "@cert-authority"
// lines are not trusted for anything.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorv {

// A known-hosts file longer than this is not read (OpenSSH's own files of a
// few thousand hosts are well under a megabyte). A file that is there but
// cannot be read whole may hold an "@revoked" line: it fails closed, and no
// name is listed with any key until it can be read.
inline constexpr std::size_t kMaxKnownHostsBytes = 16 * 1024 * 1024;
// Verdicts remembered per host key and name before the memory starts afresh.
inline constexpr std::size_t kMaxRememberedVerdicts = 64 * 1024;

// The known-hosts name of a host and port: "host" for port 22 or none,
// "[host]:port" otherwise; lower-cased.
std::string knownHostsName(std::string_view host, std::string_view port);

// Whether the host field of a line (patterns or one hashed name) matches `name`.
bool hostFieldMatches(std::string_view field, std::string_view name);

class KnownHosts {
 public:
  // The lines that hold one host key, gathered once to test many names
  // against that key. Valid while the KnownHosts it came from lives, and
  // until more lines are added to it.
  class KeyLines {
   public:
    // Whether `name` is listed with the key (as KnownHosts::lists).
    bool lists(std::string_view name) const;

   private:
    friend class KnownHosts;
    bool matches(const std::string& lowered) const;
    const KnownHosts* owner_ = nullptr;
    std::string hostKey_;
    bool revoked_ = false;
    std::vector<const std::string*> hosts_;  // host fields of the unmarked lines
  };

  KnownHosts() = default;
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  // Adds the lines of one file's text; `file` numbers them for matchingLines.
  void add(std::string_view text, std::size_t file = 0);
  bool lists(std::string_view name, std::string_view hostKeyBlob) const;
  KeyLines linesOf(std::string_view hostKeyBlob) const;
  // Whether any usable line (no marker) matches the name, whatever its key.
  bool knowsName(std::string_view name) const;
  // The line numbers (from 1) in `file` whose host field matches, markers included.
  std::vector<std::size_t> matchingLines(std::string_view name, std::size_t file = 0) const;

  // A file that could not be read whole: from then on no name is listed.
  void addUnreadable(std::string reason);
  // Why no name is listed ("known-hosts file … could not be read whole: …"),
  // escaped; empty when every file was read.
  const std::string& unreadable() const { return unreadable_; }
  // True at the first call only: whoever reports `unreadable` does so once
  // for each reading of the files, however often it is asked to.
  bool claimUnreadableNotice() const { return !unreadableNoticed_.exchange(true); }

 private:
  enum class Marker { kNone, kRevoked, kCertAuthority };
  struct Line {
    std::size_t file, number;
    Marker marker;
    std::string hosts;
    std::string keyBlob;
  };
  std::vector<Line> lines_;
  std::unordered_multimap<std::string, std::size_t> byKey_;
  std::string unreadable_;
  mutable std::atomic<bool> unreadableNoticed_{false};
  // Verdicts already reached ("<host key>\n<lowered name>"): a hashed line
  // costs an HMAC per name, and an agent asks the same questions of the same
  // lines at every login and every listing.
  mutable std::mutex verdictsMutex_;
  mutable std::unordered_map<std::string, bool> verdicts_;
};

// The files read again only when one of them changed (inode, size or mtime),
// so that a lookup costs a stat per file, not a read.
class KnownHostsFiles {
 public:
  explicit KnownHostsFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  std::shared_ptr<const KnownHosts> current();

 private:
  struct Seen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Seen& o) const;
  };
  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::shared_ptr<const KnownHosts> loaded_;
};

}  // namespace dorv
