#include "record_field.h"

#include <map>
#include <utility>
#include <vector>

#include "json_write.h"
#include "payload.h"
#include "record_match.h"
#include "session.h"
#include "text.h"

namespace dorv {

namespace {

bool holdsFloat(const Json& value) {
  if (value.is_number_float()) return true;
  if (!value.is_structured()) return false;
  for (const Json& member : value) {
    if (holdsFloat(member)) return true;
  }
  return false;
}

// The text of every number the reader took as a floating-point value, by
// where it stands: the library's writer gives back "1.2345678901234568e+28"
// for a stored 12345678901234567890123456789, and "1.5" for "1.50". A key
// given twice keeps its last value, as the document does.
class FloatTexts : public nlohmann::json_sax<Json> {
 public:
  // By the pointer's text: the place, and the number's text there.
  std::map<std::string, std::pair<Json::json_pointer, std::string>> found;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t& text) override {
    Json::json_pointer at = path_;
    if (!frames_.empty()) at /= segment();
    std::string where = at.to_string();
    if (auto it = found.find(where); it != found.end()) wipe(it->second.second);
    found.insert_or_assign(std::move(where), std::make_pair(std::move(at), text));
    return true;
  }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& key) override {
    frames_.back().key = key;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    bool array;
    std::size_t index = 0;
    std::string key;
  };
  std::string segment() {
    Frame& top = frames_.back();
    return top.array ? std::to_string(top.index++) : top.key;
  }
  bool scalar() {
    if (!frames_.empty()) (void)segment();
    return true;
  }
  bool open(bool array) {
    if (!frames_.empty()) path_ /= segment();
    frames_.push_back({array, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    if (!frames_.empty()) path_.pop_back();
    return true;
  }
  Json::json_pointer path_;
  std::vector<Frame> frames_;
};

NumberTexts numberTexts(std::string_view text, const Json& document) {
  NumberTexts numbers;
  if (!holdsFloat(document)) return numbers;
  FloatTexts texts;
  if (!Json::sax_parse(text.begin(), text.end(), &texts)) return numbers;
  for (auto& [where, place] : texts.found) {
    auto& [at, number] = place;
    if (document.contains(at) && document.at(at).is_number_float()) {
      numbers.emplace(&document.at(at), std::move(number));
    } else {
      wipe(number);
    }
  }
  return numbers;
}

}  // namespace

RecordDocument::~RecordDocument() {
  wipeStrings(json_);
  for (auto& [node, number] : numbers_) wipe(number);
}

Result<RecordDocument> readRecordDocument(std::string_view text) {
  Result<Json> parsed = parseJson(text);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return RecordDocument(Json::object());
  if (!parsed->is_object()) {
    const RecordDocument refused(std::move(*parsed));
    return notAPayloadObject(refused.json().is_number() ? "number" : refused.json().type_name());
  }
  // The members keep their addresses as the document moves into place.
  NumberTexts numbers = numberTexts(text, *parsed);
  return RecordDocument(std::move(*parsed), std::move(numbers));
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
