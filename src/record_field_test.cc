#include "record_field.h"

#include <gtest/gtest.h>

#include "payload.h"

namespace dorv {
namespace {

TEST(RecordField, TheTextIsReadOnceAndRefusedAsViewRefusesIt) {
  // An empty error stands for the one view gives (its payload reader).
  const struct {
    std::string text, error;
  } refused[] = {
      {"[1]", "json: cannot read array as a payload object"},
      {"12", "json: cannot read number as a payload object"},
      {R"("text")", "json: cannot read string as a payload object"},
      {"", ""},
      {R"({"a":1} x)", ""},
      {R"({"a":)", ""},
  };
  for (const auto& c : refused) {
    Result<payload> viewed = parseJSONObject(c.text);
    ASSERT_FALSE(viewed.ok()) << c.text;
    const std::string want = c.error.empty() ? viewed.error().message() : c.error;
    EXPECT_EQ(viewed.error().message(), want) << c.text;
    Result<RecordDocument> r = readRecordDocument(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), want) << c.text;
  }
  Result<RecordDocument> empty = readRecordDocument(" null ");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->json(), Json::object());
  Result<RecordDocument> ordered = readRecordDocument(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->json().dump(), R"({"z":3,"a":2})");  // the later of two keys wins
}

TEST(RecordField, AStoredKeyThenTheListingGiveTheValue) {
  credential record;
  record.ID = "0b7c21d9-1";
  record.Type = "login";
  record.Title = "Web \x1b login";
  record.URL = "https://listed.example";
  Result<RecordDocument> document = readRecordDocument(
      R"({"password":" p\nw ","port":22,"options":[{"k":"a","v":null}],"url":"https://stored",)"
      R"("empty":"","on":false})");
  ASSERT_TRUE(document.ok());
  const struct {
    std::string field, value;
    ValueForm form;
  } cases[] = {
      {"password", " p\nw ", ValueForm::kText},  // exactly as stored
      {"port", "22", ValueForm::kJson},
      {"options", R"([{"k":"a","v":null}])", ValueForm::kJson},
      {"on", "false", ValueForm::kJson},
      {"empty", "", ValueForm::kText},
      {"url", "https://stored", ValueForm::kText},  // the stored key wins
      {"id", "0b7c21d9-1", ValueForm::kText},
      {"title", "Web \x1b login", ValueForm::kText},
      {"type", "login", ValueForm::kText},
  };
  for (const auto& c : cases) {
    SecureText out;
    out += "kept:";
    Result<ValueForm> form = appendFieldValue(out, *document, record, c.field);
    ASSERT_TRUE(form.ok()) << c.field;
    EXPECT_EQ(*form, c.form) << c.field;
    EXPECT_EQ(out.view(), "kept:" + c.value) << c.field;
  }
  for (const std::string field : {"Password", "missing", ""}) {
    SecureText out;
    Result<ValueForm> form = appendFieldValue(out, *document, record, field);
    ASSERT_FALSE(form.ok()) << field;
    EXPECT_EQ(form.error().message(), "record \"Web \\x1b login\" has no field \"" + field + "\"");
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace dorv
