/*
 * Holds the streaming page decoder to the same results as testing::decodeListResponseWithTree, the
 * tree-based reader, across one table of reading rules, the ListingFields::shown mode and text
 * that is not JSON. Each result is turned into one line by summary, so a whole page, or its error,
 * is compared in a single string. The rule table runs every case through both readers, and the
 * non-JSON cases also check that the two give the same parser message.
 */
#include "list_page.h"

#include <gtest/gtest.h>

#include "support/listing_dom.h"

namespace dorv {
namespace {

// The records and the meta of a decoded page, or its error, as one line.
std::string summary(const Result<listResponse>& r) {
  // An error becomes "error: " plus its message, so expected errors and expected records can share
  // one string column in the tables.
  if (!r) return "error: " + r.error().message();
  std::string out;
  // Each record prints as its nine fields between bars, in declared order with the epoch last; a
  // record with only title "T" reads "[||T||||||0]".
  for (const credential& c : r->Items) {
    out += "[" + c.ID + "|" + c.Type + "|" + c.Title + "|" + c.URL + "|" + c.IconURL + "|" +
           c.FolderID + "|" + c.Nonce + "|" + c.Ciphertext + "|" + std::to_string(c.Epoch) + "]";
  }
  // The meta values follow as total, page and lastPage, so a page with no meta ends in " meta
  // 0,0,0".
  return out + " meta " + std::to_string(r->Total) + "," + std::to_string(r->Page) + "," +
         std::to_string(r->LastPage);
}

// Wraps element text in an items array with no meta: item(R"({"id":"b"})") gives
// {"items":[{"id":"b"}]}, and comma-separated text gives several elements.
std::string item(const std::string& fields) {
  return R"({"items":[)" + fields + "]}";
}

// One table of the reading rules, run through the streaming decoder and the
// document-tree reader that the configuration and the other answers use.
TEST(ListPage, StreamingDecoderKeepsTheDocumentReadersRules) {
  // The ending of every case whose meta stays at its zero defaults.
  const std::string none = " meta 0,0,0";
  const struct {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"every field by its exact key",
       R"({"items":[{"id":"i","type":"ssh_key","title":"T","url":"u","iconUrl":"ic",)"
       R"("folderId":"f","nonce":"n","ciphertext":"c","epoch":-9223372036854775808}],)"
       R"("meta":{"total":1,"page":1,"lastPage":1}})",
       "[i|ssh_key|T|u|ic|f|n|c|-9223372036854775808] meta 1,1,1"},
      {"keys in another letter case",
       R"({"ITEMS":[{"ID":"i","Title":"T","FOLDERID":"f","EPOCH":9223372036854775807}],)"
       R"("Meta":{"LASTPAGE":4}})",
       "[i||T|||f|||9223372036854775807] meta 0,0,4"},
      {"of an exact and a folded key the later wins", item(R"({"title":"a","TITLE":"b"})"),
       "[||b||||||0]" + none},
      {"of a folded and an exact key the later wins", item(R"({"TITLE":"b","title":"a"})"),
       "[||a||||||0]" + none},
      {"a repeated key counts at its first place with its last value",
       item(R"({"Title":"a","title":"b","Title":"c"})"), "[||b||||||0]" + none},
      {"a repeated key's later null empties the field", item(R"({"title":"a","title":null})"),
       "[||||||||0]" + none},
      {"a repeated key's later value mends a wrong type", item(R"({"title":5,"title":"x"})"),
       "[||x||||||0]" + none},
      {"null leaves fields empty", item(R"({"id":null,"epoch":null})"), "[||||||||0]" + none},
      {"unknown keys are skipped, nested or not",
       item(R"({"extra":{"a":[1,{"title":"no"}],"b":null},"more":[[]],"x":true,"title":"t"})"),
       "[||t||||||0]" + none},
      {"a null element is an empty record", item(R"(null,{"id":"b"})"),
       "[||||||||0][b||||||||0]" + none},
      {"an empty document object", "{}", none},
      {"the null document", "null", none},
      {"null items and meta", R"({"items":null,"meta":null})", none},
      {"a repeated items key keeps the last list", R"({"items":[{"id":"a"}],"items":[{"id":"b"}]})",
       "[b||||||||0]" + none},
      {"items under two spellings are both read", R"({"items":[{"id":"a"}],"ITEMS":[{"id":"b"}]})",
       "[a||||||||0][b||||||||0]" + none},
      {"meta under two spellings merges", R"({"meta":{"lastPage":3},"META":{"total":5}})",
       " meta 5,0,3"},
      {"a repeated meta key keeps the last object", R"({"meta":{"lastPage":3},"meta":{"total":5}})",
       " meta 5,0,0"},
      {"text into a number field", item(R"({"epoch":"5"})"),
       "error: json: cannot read string into credential.epoch of type int64"},
      {"a fraction into a number field", item(R"({"epoch":1.0})"),
       "error: json: cannot read number into credential.epoch of type int64"},
      {"a number past 64 bits", item(R"({"epoch":9223372036854775808})"),
       "error: json: cannot read number into credential.epoch of type int64"},
      {"a number into a text field", item(R"({"title":7})"),
       "error: json: cannot read number into credential.title of type string"},
      {"a boolean into a text field", item(R"({"url":true})"),
       "error: json: cannot read boolean into credential.url of type string"},
      {"an object into a text field under a folded key", item(R"({"NONCE":{"a":"b"}})"),
       "error: json: cannot read object into credential.nonce of type string"},
      {"an array into a number field", item(R"({"epoch":[1]})"),
       "error: json: cannot read array into credential.epoch of type int64"},
      {"the first error in document order", item(R"({"title":5,"epoch":"x"},{"id":1})"),
       "error: json: cannot read number into credential.title of type string"},
      {"a number as an element", item("5"),
       "error: json: cannot read number into credential of type object"},
      {"an array as an element", item("[1]"),
       "error: json: cannot read array into credential of type object"},
      {"items as an object", R"({"items":{}})",
       "error: json: cannot read object into listResponse.items of type array"},
      {"items as text", R"({"items":"x"})",
       "error: json: cannot read string into listResponse.items of type array"},
      {"meta as an array", R"({"meta":[]})",
       "error: json: cannot read array into listResponse.meta of type object"},
      {"lastPage as text", R"({"meta":{"lastPage":"3"}})",
       "error: json: cannot read string into listResponse.meta.lastPage of type int64"},
      {"an array document", "[]",
       "error: json: cannot read array into listResponse of type object"},
      {"a text document", R"("x")",
       "error: json: cannot read string into listResponse of type object"},
      {"a number document", "5",
       "error: json: cannot read number into listResponse of type object"},
  };
  // Both readers must give the expected line for each case; the case name is added to any failure
  // so the row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(summary(decodeListResponse(c.body)), c.want) << c.name;
    EXPECT_EQ(summary(testing::decodeListResponseWithTree(c.body)), c.want) << c.name;
  }
}

// A listing that shows records keeps their ID, type, title, URL and epoch
// only; the texts it drops are still read by every rule, so a page fails
// exactly where it fails when everything is kept.
TEST(ListPage, ShownFieldsDropTheSealedTextsButCheckThemAll) {
  // One record with every key set and epoch 7, read once in each mode.
  const std::string full =
      item(R"({"id":"i","type":"login","title":"T","url":"u","iconUrl":"ic","folderId":"f",)"
           R"("nonce":"n","ciphertext":"c","epoch":7})");
  // In shown mode iconUrl, folderId, nonce and ciphertext come back empty, while the epoch 7 is
  // kept.
  EXPECT_EQ(summary(decodeListResponse(full, ListingFields::shown)),
            "[i|login|T|u|||||7] meta 0,0,0");
  EXPECT_EQ(summary(decodeListResponse(full)), "[i|login|T|u|ic|f|n|c|7] meta 0,0,0");
  // Each body puts a wrong type in a dropped field or cuts the text short; "folderId":true before
  // "title":1 checks that the first error in document order is still the dropped field's.
  for (const std::string& body :
       {item(R"({"ciphertext":5})"), item(R"({"Nonce":["n"]})"), item(R"({"iconUrl":{}})"),
        item(R"({"folderId":true,"title":1})"), item(R"({"ciphertext":"c")")}) {
    const Result<listResponse> shown = decodeListResponse(body, ListingFields::shown);
    // ASSERT ends the whole test at the first body that shown mode decodes, since comparing
    // messages is then meaningless.
    ASSERT_FALSE(shown.ok()) << body;
    EXPECT_EQ(summary(shown), summary(decodeListResponse(body))) << body;
  }
}

// Texts that are not JSON as a whole: nothing is read, and both readers give
// the parser's own words.
TEST(ListPage, TextThatIsNotJsonFailsAsAWhole) {
  // 300 opening and 300 closing brackets: balanced text, yet past the 256-level limit the last
  // check names.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // An empty text, an unclosed object, trailing text, a page cut off after a comma, an
  // out-of-range exponent, a string holding byte 0xff, deep nesting and single-quoted keys.
  for (const std::string& body :
       {std::string(""), std::string("{"), std::string(R"({"items":[]} x)"),
        std::string(R"({"items":[{"title":5}],)"), std::string(R"({"meta":{"lastPage":1e400}})"),
        std::string("{\"items\":[{\"title\":\"\xff\"}]}"), deep, std::string("{'a':1}")}) {
    const Result<listResponse> streamed = decodeListResponse(body);
    ASSERT_FALSE(streamed.ok()) << body;
    // rfind from position 0 returns 0 only when the message begins with "invalid JSON: ".
    EXPECT_EQ(streamed.error().message().rfind("invalid JSON: ", 0), 0u)
        << streamed.error().message();
    // The streamed error must match the tree reader's word for word.
    EXPECT_EQ(summary(streamed), summary(testing::decodeListResponseWithTree(body))) << body;
  }
  // The depth limit's message is fixed exactly, not only its prefix.
  EXPECT_EQ(decodeListResponse(deep).error().message(),
            "invalid JSON: nested deeper than 256 levels");
}

}  // namespace
}  // namespace dorv
