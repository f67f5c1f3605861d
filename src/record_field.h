// One record opened as stored and the value of one of its fields, as
// `dorv read` prints it: the home of the rules that every command handing a
// record's value to a script or another program shares.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "json_write.h"
#include "listing_copy.h"
#include "result.h"
#include "secure_buffer.h"
#include "service.h"

namespace dorv {

// A record's decrypted JSON object with its keys in stored order (a record
// stored as null reads as an empty object). Every text in it is wiped when it
// goes.
class RecordDocument {
 public:
  explicit RecordDocument(Json json, NumberTexts numbers = {})
      : json_(std::move(json)), numbers_(std::move(numbers)) {}
  ~RecordDocument();
  // The nodes keep their addresses: the root's storage moves, not its members.
  RecordDocument(RecordDocument&& other) noexcept
      : json_(std::move(other.json_)), numbers_(std::move(other.numbers_)) {}
  RecordDocument& operator=(RecordDocument&&) = delete;
  RecordDocument(const RecordDocument&) = delete;
  RecordDocument& operator=(const RecordDocument&) = delete;

  const Json& json() const { return json_; }
  // The text of each number that the library would write otherwise.
  const NumberTexts& numbers() const { return numbers_; }

 private:
  Json json_;
  NumberTexts numbers_;
};

// Reads a record's decrypted text once; refuses what `view` refuses, in its
// words (malformed JSON, a value that is neither an object nor null). Numbers
// keep the text they were stored as, for the value printed to a script.
Result<RecordDocument> readRecordDocument(std::string_view text);

// Opens `record` with the account's secret and reads it.
Result<RecordDocument> openRecordDocument(const SecureBytes& secret, const credential& record);

// One record for a script, opened: what `read` and `code` start from.
struct ScriptRecord {
  credential record;  // its listing entry
  RecordDocument document;
};

// Opens the vault as openVaultForScripts does with `options`, finds the one
// record `query` finds (findOneRecord, with the candidate lines when several
// match) and opens it; a step that fails gives its own error.
Result<ScriptRecord> openRecordForScripts(const ListingCopyOptions& options,
                                          std::string_view query);

// How a field's value was written: text as stored, or JSON text (a number,
// a boolean, null, a list or an object).
enum class ValueForm { kText, kJson };

// Appends the value of `field`: a stored key first (the user stored it, the
// service cannot change it), else the listing's "id", "title", "type" or
// "url". Keys compare exactly. A field the record lacks is the error
// "record %q has no field %q".
Result<ValueForm> appendFieldValue(SecureText& out, const RecordDocument& document,
                                   const credential& record, std::string_view field);

}  // namespace dorv
