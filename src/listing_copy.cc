/*
 * Keeps an encrypted copy of the vault listing on disk so that scripts can use it while it is
 * fresh or when the vault is unreachable. sealListingCopy lays out the fetch time, server, user
 * name and records as little-endian, length-prefixed fields and seals them with secretbox under a
 * key hashed from the account's secret; openListingCopy checks and reads them back through Reader
 * into a wiped anonymous mapping. fetchListingForScripts serves a fresh enough copy, or fetches
 * the listing and stores a new copy, falling back to any sound copy when the vault cannot be
 * reached. loadCopy refuses links, other users' files and oversized files, and removes copies it
 * cannot open or that belong to another account.
 */
#include "listing_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sodium.h>

#include "api_client.h"
#include "file_util.h"
#include "output.h"
#include "service.h"
#include "text.h"

namespace dorv {
namespace {

// Every copy begins with this text; openListingCopy refuses a file without it before deriving any
// key.
constexpr std::string_view kMagic = "dorv-listing-copy-1\n";
// The key of the copy is the keyed hash of this text under the account's
// secret: a key used for nothing else.
constexpr std::string_view kKeyContext = "dorv listing copy key, version 1";
// Twelve digits stay far below int64 overflow in value * 10 + digit, so the range check after the
// loop sees the true value.
constexpr std::size_t kMaxSecondsDigits = 12;
// The eight texts recordTexts lists; each costs a 4-byte length in the contents.
constexpr std::size_t kTextsPerRecord = 8;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only plain decimal digits pass: "90" gives 90, while "", "-1", "+5" and " 5" fail with a message
// naming the flag or variable and quoting the text.
Result<std::int64_t> parseSeconds(std::string_view what, std::string_view text) {
  const Error bad(std::string(what) + ": not a number of seconds: " + quote(text));
  if (text.empty() || text.size() > kMaxSecondsDigits) return bad;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + (c - '0');
  }
  if (value > kMaxMaxAgeSeconds) return bad;
  return value;
}

// Same secret, same key, so a copy sealed in one run opens in the next; a secret outside
// generichash's key length bounds fails before any hashing.
Result<SecureBytes> copyKey(const SecureBytes& secret) {
  ensureSodium();
  if (secret.size() < crypto_generichash_KEYBYTES_MIN ||
      secret.size() > crypto_generichash_KEYBYTES_MAX) {
    return Error("the account's secret has an unexpected length");
  }
  // The hash output length is the secretbox key size, so the derived key is used directly by seal
  // and open.
  SecureBytes key(crypto_secretbox_KEYBYTES);
  crypto_generichash(key.data(), key.size(),
                     reinterpret_cast<const unsigned char*>(kKeyContext.data()), kKeyContext.size(),
                     secret.data(), secret.size());
  return key;
}

// Little-endian, low byte first: putU32(out, 258) appends 02 01 00 00.
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putI64(std::string& out, std::int64_t value) {
  // The unsigned cast writes two's complement, so -1 becomes eight 0xff bytes and Reader::i64
  // turns them back into -1.
  const auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Each text is its length as a u32, then its bytes; an empty text is four zero bytes.
void putText(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads the contents back; every length is checked against what is left.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // pos_ only moves forward after a check against the size, so it never exceeds it and size minus
  // pos_ cannot wrap.
  bool u32(std::uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool i64(std::int64_t& value) {
    if (data_.size() - pos_ < 8) return false;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= std::uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    value = static_cast<std::int64_t>(v);
    return true;
  }
  bool text(std::string& out) {
    std::uint32_t n = 0;
    // The length is checked against what follows it, so a length prefix of 1000 with 10 bytes left
    // fails instead of reading past the end.
    if (!u32(n) || data_.size() - pos_ < n) return false;
    out.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  std::size_t left() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Memory mapped whole and touched at once (MAP_POPULATE), instead of page by
// page as a copy of several MiB is read: a copy is opened in one pass. A
// writable mapping holds the opened contents and is wiped before it goes.
class Mapping {
 public:
  // A size of zero maps nothing, leaving ok() true and view() empty; a negative fd gives anonymous
  // memory, and MAP_PRIVATE keeps writes out of any file.
  Mapping(std::size_t size, int fd, bool writable) : size_(size), writable_(writable) {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                     MAP_PRIVATE | MAP_POPULATE | (fd < 0 ? MAP_ANONYMOUS : 0), fd, 0);
    // On failure data_ stays null and errno still holds mmap's error, which the callers put into
    // their messages.
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~Mapping() {
    if (data_ == nullptr) return;
    // Only writable mappings are wiped: they are the ones that held decrypted contents.
    if (writable_) sodium_memzero(data_, size_);
    ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return size_ == 0 || data_ != nullptr; }
  char* data() { return data_; }
  std::string_view view() const {
    return data_ == nullptr ? std::string_view() : std::string_view(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_;
  bool writable_;
};

template <typename Record>
auto recordTexts(Record& c) {
  // Sealing and opening both walk this order, so it is the layout on disk; reordering it makes
  // existing copies fail or fill the wrong fields.
  return std::array{&c.ID,      &c.Type,     &c.Title, &c.URL,
                    &c.IconURL, &c.FolderID, &c.Nonce, &c.Ciphertext};
}

void warnAbout(std::string_view what) {
  writeErr("dorv: the listing copy " + visible(listingCopyPath()) + " " + std::string(what) + "\n");
}

// unlink's result is not checked; the warning is written whether or not the removal worked.
void removeWithWarning(std::string_view why) {
  ::unlink(listingCopyPath().c_str());
  warnAbout(std::string(why) + "; it was removed");
}

// The copy on disk for this account and server, when there is a sound one.
std::optional<ListingCopy> loadCopy(const Config& config, const SecureBytes& secret) {
  const std::string path = listingCopyPath();
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
  // on a FIFO, which fstat then refuses.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // A missing copy is the ordinary case and passes without a warning.
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) {
      removeWithWarning("is a symbolic link");
    } else {
      warnAbout(std::string("could not be read: ") + std::strerror(err));
    }
    return std::nullopt;
  }
  struct stat st {};
  // The checks run on the opened descriptor, so they describe the very file that gets mapped.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    warnAbout("is not a regular file; it was not used");
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    warnAbout("belongs to another user; it was not used");
    return std::nullopt;
  }
  // sealListingCopy and storeCopy refuse any copy past this bound, so a larger file was not
  // written by them and is removed unread.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxListingBytes + kMaxCopyOverhead) {
    removeWithWarning("is larger than a copy may be");
    return std::nullopt;
  }
  const Mapping file(static_cast<std::size_t>(st.st_size), fd.get(), false);
  if (!file.ok()) {
    warnAbout(std::string("could not be read: ") + std::strerror(errno));
    return std::nullopt;
  }
  // A wrong key, damage or bad contents all remove the file, so the next successful fetch writes a
  // fresh copy.
  Result<ListingCopy> copy = openListingCopy(file.view(), secret);
  if (!copy) {
    removeWithWarning("could not be opened (" + copy.error().message() + ")");
    return std::nullopt;
  }
  // A copy that opens under this secret but was stored for another server or user name is removed
  // as well.
  if (copy->server != config.Server || copy->username != config.Username) {
    removeWithWarning("belongs to another account or server");
    return std::nullopt;
  }
  return std::move(*copy);
}

// The cache directory, made 0700 when it is missing or open to others; a link
// or anything but a directory of ours in its place is refused.
Status prepareDir() {
  const std::string dir = listingCopyDir();
  // lstat does not follow links, so a symbolic link at the directory's path fails the S_ISDIR
  // check instead of being trusted.
  if (Status s = makeDirs(dir, 0700); !s) return s;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error(dir + ": not a directory of this user's");
  }
  // Any group or other bit brings a chmod: 0755 becomes 0700, while 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return osError("chmod", dir, errno);
  }
  return {};
}

Status storeCopy(const Config& config, const SecureBytes& secret,
                 const std::vector<credential>& records, std::int64_t fetchedAt) {
  Result<std::string> sealed =
      sealListingCopy(fetchedAt, config.Server, config.Username, records, secret);
  if (!sealed) return sealed.error();
  // The sealed size adds the magic, nonce and MAC to the contents, so a listing that passed
  // sealListingCopy's own check can still exceed the bound here.
  if (sealed->size() > kMaxListingBytes + kMaxCopyOverhead) {
    return Error("the listing is larger than a copy may be");
  }
  if (Status s = prepareDir(); !s) return s;
  // Mode 0600 with an atomic write, so a reader sees either the old copy or the whole new one.
  return writeFileAtomic(listingCopyPath(), *sealed, 0600);
}

}  // namespace

// The environment variable is read first, then the options starting at args[from], so a flag
// overrides it and a later flag overrides an earlier one. Reading stops at the first other word
// and next gets its index: from 1 in {"ls","--max-age","60","--online","x"} sets next to 4. An
// empty variable is ignored.
Result<ListingCopyOptions> parseListingCopyOptions(const std::vector<std::string>& args,
                                                   std::size_t from, std::size_t& next) {
  ListingCopyOptions options;
  if (const char* env = std::getenv(kMaxAgeVariable); env != nullptr && *env != '\0') {
    Result<std::int64_t> age = parseSeconds(kMaxAgeVariable, env);
    if (!age) return age.error();
    options.maxAgeSeconds = *age;
  }
  std::size_t i = from;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word == "--online") {
      options.online = true;
      ++i;
    } else if (word == "--max-age") {
      if (i + 1 >= args.size()) return Error("--max-age needs a number of seconds");
      Result<std::int64_t> age = parseSeconds("--max-age", args[i + 1]);
      if (!age) return age.error();
      options.maxAgeSeconds = *age;
      i += 2;
    } else if (word.rfind("--max-age=", 0) == 0) {
      // substr(10) skips the ten characters of "--max-age="; "--max-age=" alone leaves empty text,
      // which parseSeconds refuses.
      Result<std::int64_t> age = parseSeconds("--max-age", std::string_view(word).substr(10));
      if (!age) return age.error();
      options.maxAgeSeconds = *age;
      ++i;
    } else {
      break;
    }
  }
  next = i;
  return options;
}

std::string listingCopyDir() {
  // XDG_CACHE_HOME is used only when set and non-empty; otherwise the path is built from HOME and
  // ".cache".
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return joinPath({xdg, "dorv"});
  }
  const char* home = std::getenv("HOME");
  return joinPath({home != nullptr ? home : "", ".cache", "dorv"});
}

std::string listingCopyPath() {
  return joinPath({listingCopyDir(), "listing"});
}

Result<std::string> sealListingCopy(std::int64_t fetchedAt, std::string_view server,
                                    std::string_view username,
                                    const std::vector<credential>& records,
                                    const SecureBytes& secret) {
  Result<SecureBytes> key = copyKey(secret);
  if (!key) return key.error();
  // The exact size of the contents: 8 for the fetch time, 4 plus each of server and user name, 4
  // for the count, and per record eight 4-byte lengths, an 8-byte epoch and its texts. Server "s",
  // user "u" and no records give 22.
  std::size_t size = 8 + 4 + server.size() + 4 + username.size() + 4;
  for (const credential& c : records) {
    size += kTextsPerRecord * 4 + 8 + c.ID.size() + c.Type.size() + c.Title.size() + c.URL.size() +
            c.IconURL.size() + c.FolderID.size() + c.Nonce.size() + c.Ciphertext.size();
  }
  if (size > kMaxListingBytes + kMaxCopyOverhead) {
    return Error("the listing is larger than a copy may be");
  }
  std::string plain;
  plain.reserve(size);
  // The buffer was reserved at exactly its final size, so appending never reallocates and leaves
  // no unwiped plaintext behind; the guard wipes it on every way out.
  struct Wiped {
    std::string& text;
    ~Wiped() { wipeBuffer(text); }
  } wiped{plain};
  putI64(plain, fetchedAt);
  putText(plain, server);
  putText(plain, username);
  putU32(plain, static_cast<std::uint32_t>(records.size()));
  for (const credential& c : records) {
    for (const std::string* text : recordTexts(c)) putText(plain, *text);
    putI64(plain, c.Epoch);
  }
  // Layout: magic, random nonce, then the secretbox output, which is the MAC followed by
  // ciphertext as long as the plaintext.
  std::string file(kMagic);
  file.resize(kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
              plain.size());
  auto* nonce = reinterpret_cast<unsigned char*>(file.data() + kMagic.size());
  // A fresh nonce for every seal, so sealing the same listing twice gives different bytes.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key->data());
  return file;
}

Result<ListingCopy> openListingCopy(std::string_view file, const SecureBytes& secret) {
  if (file.substr(0, kMagic.size()) != kMagic) return Error("not a listing copy");
  const std::size_t head = kMagic.size() + crypto_secretbox_NONCEBYTES;
  // Contents always hold at least 22 bytes, so a body with no ciphertext past the MAC is never
  // genuine, and the plaintext mapping below is never empty.
  if (file.size() <= head + crypto_secretbox_MACBYTES) return Error("cut short");
  Result<SecureBytes> key = copyKey(secret);
  if (!key) return key.error();
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data() + kMagic.size());
  // The plaintext goes into an anonymous writable mapping that ~Mapping wipes and unmaps on every
  // return path.
  Mapping plain(file.size() - head - crypto_secretbox_MACBYTES, -1, true);
  if (!plain.ok()) return Error(std::string("no memory to open it: ") + std::strerror(errno));
  // A wrong key and an altered byte fail alike, hence one message for both.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, file.size() - head, nonce,
                                 key->data()) != 0) {
    return Error("damaged, or sealed with another account's key");
  }
  const Error malformed("malformed contents");
  Reader in(plain.view());
  ListingCopy copy;
  std::uint32_t count = 0;
  if (!in.i64(copy.fetchedAt) || !in.text(copy.server) || !in.text(copy.username) ||
      !in.u32(count)) {
    return malformed;
  }
  // Each record takes at least its lengths and epoch: a count the bytes left
  // cannot hold is refused before room is made for it.
  if (count > in.left() / (kTextsPerRecord * 4 + 8)) return malformed;
  // With 400 bytes left, at most 10 records fit the 40-byte minimum each, so a count of 11 was
  // already refused before this resize.
  copy.records.resize(count);
  for (credential& c : copy.records) {
    for (std::string* text : recordTexts(c)) {
      if (!in.text(*text)) return malformed;
    }
    if (!in.i64(c.Epoch)) return malformed;
  }
  // Bytes after the last record also make the copy malformed.
  if (in.left() != 0) return malformed;
  return copy;
}

// Each unit rounds down and takes over at twice itself: 119 gives "119 s ago", 120 gives "2 min
// ago", 7199 gives "119 min ago", 7200 gives "2 h ago", 172800 gives "2 days ago".
std::string describeAge(std::int64_t fetchedAt, std::int64_t now) {
  if (fetchedAt > now) return "at a time in the future";
  const std::int64_t age = now - fetchedAt;
  if (age < 120) return std::to_string(age) + " s ago";
  if (age < 120 * 60) return std::to_string(age / 60) + " min ago";
  if (age < 48 * 3600) return std::to_string(age / 3600) + " h ago";
  return std::to_string(age / 86400) + " days ago";
}

Result<std::vector<credential>> fetchListingForScripts(Config& config, const SecureBytes& secret,
                                                       const ListingCopyOptions& options) {
  // One timestamp serves the freshness test, the age message and the fetch time stored in a new
  // copy.
  const std::int64_t now = nowSeconds();
  std::optional<ListingCopy> copy;
  bool looked = false;
  if (options.maxAgeSeconds > 0) {
    copy = loadCopy(config, secret);
    looked = true;
    // A copy stamped in the future is never fresh; with a maximum age of 60, a copy fetched 59 s
    // ago is served and one fetched 60 s ago is not.
    if (copy && copy->fetchedAt <= now && now - copy->fetchedAt < options.maxAgeSeconds) {
      return std::move(copy->records);
    }
  }
  const auto fallBack = [&](const Error& error) -> Result<std::vector<credential>> {
    // Only an unreachable vault falls back, and never with --online; any other error is returned
    // unchanged. The copy is loaded here only if it was not looked at above, and a copy too old
    // for the maximum age is still used, with its age shown.
    if (error.kind() != kUnreachable || options.online) return error;
    if (!looked) copy = loadCopy(config, secret);
    if (!copy) return error;
    writeErr("dorv: the vault is unreachable; using the listing fetched " +
             describeAge(copy->fetchedAt, now) + "\n");
    return std::move(copy->records);
  };
  if (Status s = ensureToken(config); !s) return fallBack(s.error());
  Result<std::vector<credential>> records = fetchListing(config);
  if (!records) return fallBack(records.error());
  // A copy that cannot be stored only brings a warning: the fetched records are still returned.
  if (Status s = storeCopy(config, secret, *records, now); !s) {
    writeErr("dorv: could not keep the listing copy: " + s.error().message() + "\n");
  }
  return records;
}

Result<Vault> openVaultForScripts(const ListingCopyOptions& options) {
  Result<Config> config = loadConfig();
  if (!config) return config.error();
  // Authentication is required before the account's secret is read.
  if (Status s = requireAuth(*config); !s) return s.error();
  Result<SecureBytes> secret = accountSecret(*config);
  if (!secret) return secret.error();
  Result<std::vector<credential>> records = fetchListingForScripts(*config, *secret, options);
  if (!records) return records.error();
  return Vault{std::move(*config), std::move(*records), std::move(*secret)};
}

// Always fetches, with no fallback to a copy, and a failed store is an error here; the result is
// the number of records kept.
Result<std::size_t> syncListingCopy() {
  Result<Config> config = loadSession();
  if (!config) return config.error();
  Result<SecureBytes> secret = accountSecret(*config);
  if (!secret) return secret.error();
  const std::int64_t now = nowSeconds();
  Result<std::vector<credential>> records = fetchListing(*config);
  if (!records) return records.error();
  if (Status s = storeCopy(*config, *secret, *records, now); !s) {
    return Error::wrap("could not keep the listing copy", s.error());
  }
  return records->size();
}

// Removing a copy that does not exist is not an error.
Status removeListingCopy() {
  return removeFileIfExists(listingCopyPath());
}

}  // namespace dorv
