// dorv code: the current one-time code of one record's TOTP key.
#include <chrono>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "listing_copy.h"
#include "output.h"
#include "record_field.h"
#include "record_match.h"
#include "text.h"
#include "totp.h"

namespace dorv {

// Options come first: parseListingCopyOptions sets `first` to the index of the first argument it
// did not take, and "--json" is recognised only at exactly that index. For example, {"--json",
// "git", "hub"} with no listing options gives first = 0, json true and queryStart = 1, so
// recordQuery gets {"git", "hub"}.
Status cmdCode(const std::vector<std::string>& args) {
  std::size_t first = 0;
  Result<ListingCopyOptions> options = parseListingCopyOptions(args, 0, first);
  if (!options) return options.error();
  const bool json = first < args.size() && args[first] == "--json";
  const std::size_t queryStart = json ? first + 1 : first;
  if (queryStart >= args.size()) return Error("usage: dorv code [--json] <id|title>");
  const std::string query = recordQuery({args.begin() + queryStart, args.end()});

  Result<ScriptRecord> opened = openRecordForScripts(*options, query);
  if (!opened) return opened.error();
  const credential& record = opened->record;
  const RecordDocument& document = opened->document;
  // The secret is looked up in the record's raw JSON under the key "totp". A missing key and a
  // value that is not text give two different errors.
  const auto stored = document.json().find("totp");
  if (stored == document.json().end()) {
    return Error("record " + quote(record.Title) + " has no field \"totp\"");
  }
  if (!stored->is_string()) {
    return Error("record " + quote(record.Title) + ": invalid totp secret: not text");
  }
  Result<TotpKey> key = parseTotpKey(stored->get_ref<const std::string&>());
  if (!key) return Error::wrap("record " + quote(record.Title), key.error());

  // The time is taken once, in whole seconds since the Unix epoch, and passed to both totpCode and
  // totpSecondsLeft, so the printed code and its "validFor" describe the same moment.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string code = totpCode(*key, now);
  if (json) {
    writeOut("{\"code\":\"" + code +
             "\",\"validFor\":" + std::to_string(totpSecondsLeft(*key, now)) + "}\n");
  } else {
    writeOut(code + "\n");
  }
  return {};
}

}  // namespace dorv
