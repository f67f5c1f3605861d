// The sealed local copy of the listing, kept for the commands that scripts and
// git call many times a minute (read, run, code, list --json, the git
// credential helper): a copy young enough is used without asking the vault,
// and any copy is used, with one warning, when the vault cannot be reached.
// The other commands fetch the listing every time and never read the copy.
//
// Location: $XDG_CACHE_HOME/dorv/listing when XDG_CACHE_HOME is set and not
// empty, else $HOME/.cache/dorv/listing; the directory 0700, the file 0600,
// replaced through a temporary file and a rename.
//
// The file is "dorv-listing-copy-1\n", a 24-byte nonce and the secretbox of
// the contents under a key derived from the account's secret with its own
// context. The contents: the fetch time (seconds since the epoch), the server,
// the user name and the records as the service sent them (their payloads
// still sealed), each text as a 32-bit little-endian length and its bytes.
// A copy that does not open, is damaged or is another account's or server's
// is removed with one warning and never trusted; a link or anything but a
// regular file in its place is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "list_page.h"
#include "result.h"
#include "secure_buffer.h"
#include "session.h"

namespace dorv {

// The environment variable that gives --max-age's value when it is not given.
inline constexpr const char* kMaxAgeVariable = "DORV_MAX_AGE";
// The largest --max-age accepted (ten years): larger numbers are refused as
// not being a number of seconds, so that no sum with a time overflows.
inline constexpr std::int64_t kMaxMaxAgeSeconds = 10LL * 366 * 24 * 3600;
// A copy's file is never larger than the listing it keeps may be, plus room
// for its header and seal.
inline constexpr std::size_t kMaxCopyOverhead = 64 * 1024;

struct ListingCopyOptions {
  // A copy younger than this is used without asking the vault; 0: never.
  std::int64_t maxAgeSeconds = 0;
  // The vault must answer: no copy is used when it cannot be reached.
  bool online = false;
};

// The options among `args` from `from` on ("--max-age SECONDS",
// "--max-age=SECONDS", "--online"), stopping at the first other word, whose
// index goes to `next`. DORV_MAX_AGE gives the age when no --max-age does.
// A value that is not a whole number of seconds is an error.
Result<ListingCopyOptions> parseListingCopyOptions(const std::vector<std::string>& args,
                                                   std::size_t from, std::size_t& next);

std::string listingCopyDir();
std::string listingCopyPath();

// What a copy holds once opened.
struct ListingCopy {
  std::int64_t fetchedAt = 0;
  std::string server;
  std::string username;
  std::vector<credential> records;
};

// The file's text for a listing sealed under `secret`, and back. Opening fails
// for a file sealed under another secret, damaged or cut short.
Result<std::string> sealListingCopy(std::int64_t fetchedAt, std::string_view server,
                                    std::string_view username,
                                    const std::vector<credential>& records,
                                    const SecureBytes& secret);
Result<ListingCopy> openListingCopy(std::string_view file, const SecureBytes& secret);

// How long ago `fetchedAt` was, for a person: "40 s", "3 min", "5 h", "2 days".
std::string describeAge(std::int64_t fetchedAt, std::int64_t now);

// The listing for those commands: from a copy younger than the options'
// age, else from the vault (the token renewed when due, the copy replaced),
// else, when the vault cannot be reached and --online was not given, from
// the copy, with one line on standard error naming its age.
Result<std::vector<credential>> fetchListingForScripts(Config& config, const SecureBytes& secret,
                                                       const ListingCopyOptions& options);

// loadSession and openVault for those commands: the token is renewed only when
// the vault is asked.
Result<Vault> openVaultForScripts(const ListingCopyOptions& options);

// Fetches the listing into the copy, whatever its age; never falls back.
Result<std::size_t> syncListingCopy();

// Drops the copy (a missing one is success).
Status removeListingCopy();

}  // namespace dorv
