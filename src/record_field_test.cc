#include "record_field.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_write.h"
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
      {R"({"a":1e400})", ""},  // out of a double's range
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

// A number is given back as it was stored, whatever a double would make of
// it: the whole document and a field alike.
TEST(RecordField, NumbersKeepTheTextTheyWereStoredAs) {
  const struct {
    std::string stored, field;
  } cases[] = {
      {"12345678901234567890123456789", "12345678901234567890123456789"},
      {"1.50", "1.50"},
      {"1e3", "1e3"},
      {"-0.0", "-0.0"},
      {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
      {"42", "42"},
      {"-7", "-7"},
  };
  credential record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string text = R"({"a":[1.0,{"n":)" + c.stored + R"(}],"n":)" + c.stored + "}";
    Result<RecordDocument> document = readRecordDocument(text);
    ASSERT_TRUE(document.ok());
    SecureText value;
    ASSERT_TRUE(appendFieldValue(value, *document, record, "n").ok());
    EXPECT_EQ(value.view(), c.field);
    SecureText whole;
    appendJson(whole, document->json(), &document->numbers());
    EXPECT_EQ(whole.view(), text);
  }
  // Of a key given twice, the later value, as the document keeps it.
  Result<RecordDocument> twice = readRecordDocument(R"({"n":1.50,"m":[2.50],"n":3.50})");
  ASSERT_TRUE(twice.ok());
  SecureText whole;
  appendJson(whole, twice->json(), &twice->numbers());
  EXPECT_EQ(whole.view(), R"({"n":3.50,"m":[2.50]})");
}

// A key given twice: the document keeps the later value in the place of the
// first, and a number's stored text goes with the value it belongs to,
// whatever the earlier value held at the same place.
TEST(RecordField, TheLaterOfTwoKeysKeepsItsOwnNumberTexts) {
  const struct {
    std::string stored, want;
  } cases[] = {
      {R"({"n":1.50,"n":2})", R"({"n":2})"},
      {R"({"n":2,"n":1.50})", R"({"n":1.50})"},
      {R"({"n":[1.50,2.50],"n":[3]})", R"({"n":[3]})"},
      {R"({"n":[1.50,2.50],"n":[3,4.250]})", R"({"n":[3,4.250]})"},
      {R"({"n":{"a":1.50},"m":0,"n":{"a":"x","b":1.0}})", R"({"n":{"a":"x","b":1.0},"m":0})"},
      {R"({"n":{"0":1.50},"n":[2]})", R"({"n":[2]})"},
      {R"({"a":{"n":1.50,"n":{"n":2.50}}})", R"({"a":{"n":{"n":2.50}}})"},
      {R"({"a/b":1.50,"a~b":[1e3]})", R"({"a/b":1.50,"a~b":[1e3]})"},  // escaped in pointers
  };
  for (const auto& c : cases) {
    Result<RecordDocument> document = readRecordDocument(c.stored);
    ASSERT_TRUE(document.ok()) << c.stored;
    SecureText whole;
    appendJson(whole, document->json(), &document->numbers());
    EXPECT_EQ(whole.view(), c.want) << c.stored;
  }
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
