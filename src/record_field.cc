#include "record_field.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "json_write.h"
#include "payload.h"
#include "record_match.h"
#include "session.h"
#include "text.h"

namespace dorv {

namespace {

// Builds a record's document in one pass over its text and keeps, beside
// it, the text of every number the reader took as a floating-point value:
// the library's writer gives back "1.2345678901234568e+28" for a stored
// 12345678901234567890123456789, and "1.5" for "1.50". The texts are kept by
// the place they stand (a JSON pointer), not by node, since nodes move while
// their containers grow. Of a key given twice the later value stays in the
// document, in the place of the first (the earlier value wiped); a text kept
// for the earlier one is dropped when the document is done (numberTexts).
// Whatever is left in it when it goes is wiped.
class DocumentReader : public nlohmann::json_sax<Json> {
 public:
  DocumentReader() = default;
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;
  ~DocumentReader() override {
    wipeStrings(document);
    for (auto& [where, place] : floats_) wipe(place.second);
  }

  Json document;
  std::optional<Error> error;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    add(value);
    Json::json_pointer at = here();
    std::string where = at.to_string();
    if (auto it = floats_.find(where); it != floats_.end()) wipe(it->second.second);
    floats_.insert_or_assign(std::move(where), std::make_pair(std::move(at), text));
    return true;
  }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // JSON text holds none
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& key) override {
    open_.back().key = key;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = Error(jsonExceptionText(e));
    return false;
  }

  // The number texts by the nodes of `document` in its final place, for the
  // places that still hold a floating-point number.
  NumberTexts numberTexts() {
    NumberTexts numbers;
    for (auto& [where, place] : floats_) {
      auto& [at, number] = place;
      if (document.contains(at) && document.at(at).is_number_float()) {
        numbers.emplace(&document.at(at), std::move(number));
      }
    }
    return numbers;
  }

 private:
  // An array or object being read, and in an object the key of the member
  // being read. The node stays where it is while it is open: only the
  // innermost open container grows.
  struct Open {
    Json* node;
    std::string key;
  };

  Json* place(Json value) {
    if (open_.empty()) {
      document = std::move(value);
      return &document;
    }
    Open& top = open_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(value));
      return &top.node->back();
    }
    Json& slot = (*top.node)[top.key];
    wipeStrings(slot);
    slot = std::move(value);
    return &slot;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // Where the value placed last stands.
  Json::json_pointer here() const {
    Json::json_pointer at;
    for (const Open& o : open_) {
      if (o.node->is_array()) {
        at /= o.node->size() - 1;
      } else {
        at /= o.key;
      }
    }
    return at;
  }

  std::vector<Open> open_;
  // By the pointer's text: the place, and the number's text there.
  std::map<std::string, std::pair<Json::json_pointer, std::string>> floats_;
};

}  // namespace

RecordDocument::~RecordDocument() {
  wipeStrings(json_);
  for (auto& [node, number] : numbers_) wipe(number);
}

Result<RecordDocument> readRecordDocument(std::string_view text) {
  if (Status s = checkJsonDepth(text); !s) return s.error();
  DocumentReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    return reader.error ? *reader.error : Error("invalid JSON");
  }
  Json& parsed = reader.document;
  if (parsed.is_null()) return RecordDocument(Json::object());
  if (!parsed.is_object()) {
    return notAPayloadObject(parsed.is_number() ? "number" : parsed.type_name());
  }
  // The members keep their addresses as the document moves into place.
  NumberTexts numbers = reader.numberTexts();
  return RecordDocument(std::move(parsed), std::move(numbers));
}

Result<RecordDocument> openRecordDocument(const SecureBytes& secret, const credential& record) {
  Result<SecureBytes> text = openRecordText(secret, record);
  if (!text) return text.error();
  return readRecordDocument(text->view());
}

Result<ScriptRecord> openRecordForScripts(const ListingCopyOptions& options,
                                          std::string_view query) {
  Result<Vault> vault = openVaultForScripts(options);
  if (!vault) return vault.error();
  Result<const credential*> found = findOneRecord(vault->records, query, true);
  if (!found) return found.error();
  Result<RecordDocument> document = openRecordDocument(vault->secret, **found);
  if (!document) return document.error();
  return ScriptRecord{**found, std::move(*document)};
}

Result<ValueForm> appendFieldValue(SecureText& out, const RecordDocument& document,
                                   const credential& record, std::string_view field) {
  const Json& json = document.json();
  if (const auto found = json.find(field); found != json.end()) {
    if (found->is_string()) {
      out += found->get_ref<const std::string&>();
      return ValueForm::kText;
    }
    appendJson(out, *found, &document.numbers());
    return ValueForm::kJson;
  }
  const std::string* listed = field == "id"      ? &record.ID
                              : field == "title" ? &record.Title
                              : field == "type"  ? &record.Type
                              : field == "url"   ? &record.URL
                                                 : nullptr;
  if (listed == nullptr) {
    return Error("record " + quote(record.Title) + " has no field " + quote(field));
  }
  out += *listed;
  return ValueForm::kText;
}

}  // namespace dorv
