#include "support/listing_dom.h"

#include <nlohmann/json.hpp>

#include "json_read.h"

namespace dorv::testing {

Result<listResponse> decodeListResponseWithTree(std::string_view body) {
  Result<Json> doc = parseJson(body);
  if (!doc) return doc.error();
  listResponse r;
  JsonField items{
      "items", [&r](const Json& value, const std::string& where) -> Status {
        if (!value.is_array()) return jsonTypeError(value, where, "array");
        std::optional<Error> first;
        for (const Json& element : value) {
          credential c;
          Status s = readJsonObject(
              element, "credential",
              {textField("id", c.ID), textField("type", c.Type), textField("title", c.Title),
               textField("url", c.URL), textField("iconUrl", c.IconURL),
               textField("folderId", c.FolderID), textField("nonce", c.Nonce),
               textField("ciphertext", c.Ciphertext), int64Field("epoch", c.Epoch)});
          if (!s && !first) first = s.error();
          r.Items.push_back(std::move(c));
        }
        if (first) return *first;
        return {};
      }};
  JsonField meta{"meta", [&r](const Json& value, const std::string&) -> Status {
                   return readJsonObject(value, "listResponse.meta",
                                         {int64Field("total", r.Total), int64Field("page", r.Page),
                                          int64Field("lastPage", r.LastPage)});
                 }};
  Status s = readJsonObject(*doc, "listResponse", {items, meta});
  if (!s) return s.error();
  return r;
}

}  // namespace dorv::testing
