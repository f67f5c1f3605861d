#include "record_field.h"

#include "json_write.h"
#include "payload.h"
#include "session.h"
#include "text.h"

namespace dorv {

RecordDocument::~RecordDocument() {
  wipeStrings(json_);
}

Result<RecordDocument> readRecordDocument(std::string_view text) {
  Result<Json> parsed = parseJson(text);
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return RecordDocument(Json::object());
  if (!parsed->is_object()) {
    const RecordDocument refused(std::move(*parsed));
    return notAPayloadObject(refused.json().is_number() ? "number" : refused.json().type_name());
  }
  return RecordDocument(std::move(*parsed));
}

Result<RecordDocument> openRecordDocument(const SecureBytes& secret, const credential& record) {
  Result<SecureBytes> text = openRecordText(secret, record);
  if (!text) return text.error();
  return readRecordDocument(text->view());
}

Result<ValueForm> appendFieldValue(SecureText& out, const RecordDocument& document,
                                   const credential& record, std::string_view field) {
  const Json& json = document.json();
  if (const auto found = json.find(field); found != json.end()) {
    if (found->is_string()) {
      out += found->get_ref<const std::string&>();
      return ValueForm::kText;
    }
    appendJson(out, *found);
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
