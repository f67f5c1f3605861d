// dorv read: one value of one record, or the whole record as JSON, on
// standard output for a script.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "json_write.h"
#include "listing_copy.h"
#include "output.h"
#include "record_field.h"
#include "record_match.h"
#include "secure_buffer.h"
#include "text.h"

namespace dorv {
namespace {

constexpr const char* kUsage =
    "usage: dorv read <field> <id|title>  or  dorv read --json <id|title>";

// What reaches standard output: the exact bytes for a pipe or a file, every
// control character escaped for a terminal; one line feed at the end unless
// the value ends with one or none is wanted.
Status emit(std::string_view value, ValueForm form, bool newline) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  SecureText out;
  if (!terminal) {
    out += value;
  } else {
    std::string escaped;
    if (form == ValueForm::kJson) {
      escaped.reserve(value.size() * kMaxTerminalJsonGrowth);
      appendTerminalJson(escaped, value);
    } else {
      escaped.reserve(value.size() * kMaxVisibleGrowth);
      appendVisible(escaped, value);
    }
    out += escaped;
    wipe(escaped);
  }
  if (newline && (out.empty() || out.view().back() != '\n')) out += "\n";
  if (!writeAll(STDOUT_FILENO, out.view())) {
    return Error(std::string("could not write to standard output: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace

Status cmdRead(const std::vector<std::string>& args) {
  bool whole = false;
  bool newline = true;
  std::size_t first = 0;
  Result<ListingCopyOptions> options = parseListingCopyOptions(args, 0, first);
  if (!options) return options.error();
  for (; first < args.size(); ++first) {
    if (args[first] == "--json" && !whole) {
      whole = true;
    } else if ((args[first] == "-n" || args[first] == "--no-newline") && newline) {
      newline = false;
    } else {
      break;
    }
  }
  // The field, unless --json, then at least one word of the query.
  const std::size_t queryStart = whole ? first : first + 1;
  if (queryStart >= args.size()) return Error(kUsage);
  const std::string field = whole ? "" : args[first];
  const std::string query = recordQuery({args.begin() + queryStart, args.end()});

  Result<ScriptRecord> opened = openRecordForScripts(*options, query);
  if (!opened) return opened.error();
  const credential& record = opened->record;
  const RecordDocument& document = opened->document;

  SecureText value;
  ValueForm form = ValueForm::kJson;
  if (whole) {
    value += "{";
    appendListingMembers(value, {record.ID, record.Type, record.Title, record.URL});
    value += ",\"payload\":";
    appendJson(value, document.json(), &document.numbers());
    value += "}";
  } else {
    Result<ValueForm> written = appendFieldValue(value, document, record, field);
    if (!written) return written.error();
    form = *written;
  }
  return emit(value.view(), form, newline);
}

}  // namespace dorv
