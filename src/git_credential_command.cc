// dorv git-credential get|store|erase: git's credential helper. Also what the
// program does when started as git-credential-dorv, the name git runs for
// `credential.helper dorv`.
//
// get answers with "username=" (when the record has one) and "password="
// lines for the one record that best matches git's request. Whatever goes
// wrong, standard output stays empty, one line goes to standard error and the
// exit status is 0, so that git asks its next helper or the user. Nothing is
// ever read from the terminal. store and erase read the request and change
// nothing: this client writes no record.
#include <unistd.h>

#include <cerrno>
#include <map>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "git_credential.h"
#include "listing_copy.h"
#include "output.h"
#include "record_field.h"
#include "secure_buffer.h"
#include "session.h"
#include "text.h"

namespace dorv {
namespace {

// git's request: standard input up to its end or a blank line. It holds the
// password itself on store: grown and dropped by wiping.
Result<std::string> readRequest() {
  std::string input;
  char buf[4096];
  struct Wiped {
    char* buf;
    ~Wiped() { sodium_memzero(buf, 4096); }
  } wiped{buf};
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (static_cast<std::size_t>(n) > kMaxCredentialRequest - input.size()) {
      wipeBuffer(input);
      return Error("the request is larger than " + std::to_string(kMaxCredentialRequest) +
                   " bytes");
    }
    appendWiping(input, std::string_view(buf, static_cast<std::size_t>(n)));
    if (input.starts_with("\n") || input.find("\n\n") != std::string::npos) break;
  }
  return input;
}

// The text under `key` as stored, or nothing when absent or not text.
const std::string* storedText(const RecordDocument& document, std::string_view key) {
  const auto found = document.json().find(key);
  if (found == document.json().end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

Status answer(const CredentialRequest& request, const ListingCopyOptions& options) {
  Result<Vault> vault = openVaultForScripts(options);
  if (!vault) return vault.error();
  // Each record is opened at most once: for a URL only in its payload, for
  // the user name a request asks for, for the answer.
  std::map<const credential*, RecordDocument> opened;
  auto open = [&](const credential& c) -> Result<const RecordDocument*> {
    if (auto it = opened.find(&c); it != opened.end()) return &it->second;
    Result<RecordDocument> document = openRecordDocument(vault->secret, c);
    if (!document) return document.error();
    return &opened.emplace(&c, std::move(*document)).first->second;
  };

  std::vector<const credential*> best;
  std::size_t bestScore = 0;
  for (const credential& c : vault->records) {
    std::optional<std::size_t> score;
    if (!c.URL.empty()) {
      score = urlMatch(c.URL, request);
    } else {
      Result<const RecordDocument*> document = open(c);
      if (!document) continue;  // a record that does not open answers nothing
      if (const std::string* url = storedText(**document, "url"); url != nullptr) {
        score = urlMatch(*url, request);
      }
    }
    if (!score) continue;
    if (request.username) {
      Result<const RecordDocument*> document = open(c);
      if (!document) continue;
      const std::string* username = storedText(**document, "username");
      if (username == nullptr || *username != *request.username) continue;
    }
    if (best.empty() || *score > bestScore) {
      best.assign(1, &c);
      bestScore = *score;
    } else if (*score == bestScore) {
      best.push_back(&c);
    }
  }
  const std::string what = describeRequest(request);
  if (best.empty()) return Error("no credential for " + what);
  if (best.size() > 1) {
    return Error(std::to_string(best.size()) + " credentials match " + what +
                 " equally well — set a path on one, or ask with a username");
  }
  const credential& record = *best.front();
  Result<const RecordDocument*> document = open(record);
  if (!document) return document.error();
  const std::string* password = storedText(**document, "password");
  if (password == nullptr || password->empty()) {
    return Error("record " + quote(record.Title) + " has no password");
  }
  const std::string* username = storedText(**document, "username");
  for (const std::string* value : {username, password}) {
    // A line feed or NUL would end the answer early or add lines to it.
    if (value != nullptr &&
        value->find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
      return Error("record " + quote(record.Title) +
                   " holds a line feed or NUL byte that git cannot take");
    }
  }
  SecureText out;
  if (username != nullptr && !username->empty()) {
    out += "username=";
    out += *username;
    out += "\n";
  }
  out += "password=";
  out += *password;
  out += "\n";
  writeOut(out.view());
  return {};
}

}  // namespace

Status cmdGitCredential(const std::vector<std::string>& args) {
  // The listing-copy options may stand before the action or after it
  // (credential.helper "dorv --max-age 60" puts them before).
  std::size_t at = 0;
  if (Result<ListingCopyOptions> before = parseListingCopyOptions(args, 0, at); !before) {
    return before.error();
  }
  if (at >= args.size()) return Error("usage: dorv git-credential get|store|erase");
  const std::string action = args[at];
  std::vector<std::string> optionWords(args.begin(), args.begin() + static_cast<long>(at));
  optionWords.insert(optionWords.end(), args.begin() + static_cast<long>(at) + 1, args.end());
  std::size_t used = 0;
  Result<ListingCopyOptions> options = parseListingCopyOptions(optionWords, 0, used);
  if (!options) return options.error();

  Result<std::string> input = readRequest();
  // store and any action git adds later: nothing to do here. erase comes
  // after git saw a password refused: the copy goes, so that the next get
  // asks the vault.
  if (action != "get") {
    if (input) wipeBuffer(*input);
    if (action == "erase") {
      if (Status removed = removeListingCopy(); !removed) {
        writeErr("dorv: " + visible(removed.error().message()) + "\n");
      }
    }
    return {};
  }
  Status s = [&]() -> Status {
    if (!input) return input.error();
    Result<CredentialRequest> request = parseCredentialRequest(*input);
    if (!request) return request.error();
    return answer(*request, *options);
  }();
  if (input) wipeBuffer(*input);
  if (!s) writeErr("dorv: " + visible(s.error().message()) + "\n");
  return {};
}

}  // namespace dorv
