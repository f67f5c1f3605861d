// list and view against records written as another client would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

class Browse : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
  }
};

// An extra word after list is ignored, and an empty vault prints a sentence instead of a table
// header.
TEST_F(Browse, ListOfAnEmptyVault) {
  ProcessResult r = dorv({"list", "extra"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No credentials yet.\n");
}

TEST_F(Browse, ListJsonIsTheListingInTheServicesOrder) {
  EXPECT_EQ(dorv({"list", "--json"}).out, "[]\n");
  // addRecord takes type, title, JSON payload, URL and, when given, a fixed ID; records without
  // one get the ID it returns.
  const std::string zeta = addRecord("note", "zeta \"quoted\"\n", "{}", "", "zzzz-1");
  const std::string alpha =
      addRecord("web", "Alpha\x1b[2J\xc2\x9b", "{}", "https://a.example/\x7f");
  const std::string empty = addRecord("", "", "{}");
  // The array order is the order the records were added (zeta, alpha, empty), not the table's
  // title sort. Parsing into ordered_json keeps key order, so the equality also checks that each
  // object lists id, type, title, url in that order.
  const nlohmann::ordered_json want = nlohmann::ordered_json::array({
      {{"id", zeta}, {"type", "note"}, {"title", "zeta \"quoted\"\n"}, {"url", ""}},
      {{"id", alpha},
       {"type", "web"},
       {"title", "Alpha\x1b[2J\xc2\x9b"},
       {"url", "https://a.example/\x7f"}},
      {{"id", empty}, {"type", ""}, {"title", ""}, {"url", ""}},
  });
  // Other words are still ignored, before and after the flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "--json"}, {"ls", "extra", "--json", "more"}}) {
    // Both spellings must give the same JSON, with "ls" surrounded by extra words on either side
    // of the flag.
    ProcessResult r = dorv(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // Exactly one newline means the whole array is on one line, so the newline inside zeta's title
    // must come out escaped.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out), want) << r.out;
  }
  // On a terminal nothing in it paints, and it is the same JSON.
  ProcessOptions options;
  options.env = env_;
  options.cwd = home_.path();
  options.stdoutTerminal = true;
  ProcessResult shown = runProcess({DORV_BINARY, "list", "--json"}, options);
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // Every byte except the final newline must be printable ASCII, so the control bytes and
  // non-ASCII bytes in alpha's title and URL must appear as JSON escapes.
  for (unsigned char c : shown.out.substr(0, shown.out.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in " << shown.out;
  }
  // Escaping changes only the bytes, not the value: it parses to the same array.
  EXPECT_EQ(nlohmann::ordered_json::parse(shown.out), want);
  // Not logged in: the error, nothing on standard output.
  dorv({"logout"});
  ProcessResult out = dorv({"list", "--json"});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "error: not logged in — run `dorv login` first\n");
}

// Rows sort by lower-cased title, so Alpha, alpha2, beta; IDs show their first 8 characters. Each
// column but URL is padded to its widest cell plus two spaces: ID 8+2 = 10, TYPE 4+2 = 6. That is
// why alpha2 and beta end in two spaces before an empty URL.
TEST_F(Browse, ListSortsByLowerCasedTitleAndAlignsColumns) {
  addRecord("note", "beta", "{}", "", "bbbbbbbb-1111");
  addRecord("ssh", "Alpha", "{}", "https://a.example", "aaaaaaaa-2222");
  addRecord("web", "alpha2", "{}", "", "cccccccc-3333");
  ProcessResult r = dorv({"ls"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID        TYPE  TITLE   URL\n"
            "aaaaaaaa  ssh   Alpha   https://a.example\n"
            "cccccccc  web   alpha2  \n"
            "bbbbbbbb  note  beta    \n");
  // Type column from the 11th character, title column from the 17th.
  for (std::size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = r.out.substr(start, end - start);
    EXPECT_NE(line[10], ' ') << line;
    EXPECT_EQ(line[9], ' ') << line;
    EXPECT_NE(line[16], ' ') << line;
    EXPECT_EQ(line[15], ' ') << line;
  }
}

// Titles keep up to 32 bytes and URLs up to 40. One byte longer becomes 31 or 39 bytes plus "…".
TEST_F(Browse, ListTruncatesTitlesAndUrlsByBytes) {
  // Forty two-byte characters make an 80-byte title, well past the 32-byte limit.
  std::string twoByte;
  for (int i = 0; i < 40; ++i) twoByte += "é";
  addRecord("a", std::string(32, 't'), "{}", std::string(40, 'u'), "12345");
  addRecord("b", std::string(33, 'v'), "{}", std::string(41, 'w'));
  addRecord("c", twoByte, "{}");
  ProcessResult r = dorv({"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The short ID 12345 is padded to the 8-wide ID column plus two spaces, and type "a" to the
  // 4-wide TYPE header plus two. A title and URL exactly at their limits come out whole.
  EXPECT_NE(
      r.out.find("12345     a     " + std::string(32, 't') + "  " + std::string(40, 'u') + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string(31, 'v') + "…  " + std::string(39, 'w') + "…\n"),
            std::string::npos)
      << r.out;
  // 15 whole characters, half of the 16th, then the ellipsis.
  std::string cut;
  for (int i = 0; i < 15; ++i) cut += "é";
  EXPECT_NE(r.out.find(cut + "\xc3…"), std::string::npos) << r.out;
}

TEST_F(Browse, ViewDecryptsTheOneMatchAndPrintsKnownFieldsInOrder) {
  const std::string id = addRecord(
      "login", "My Bank",
      R"({"notes":"","password":"s3cret","username":"al","port":22,"zzz":"hidden",)"
      R"("privateKey":"-----BEGIN KEY-----\nAAAA\n-----END KEY-----",)"
      R"("options":[{"k":"Port","v":2222},"plain",{"k":"n","v":1000000},{"k":"x"},)"
      R"({"k":"f","v":2.5},{"k":"tiny","v":0.00001},{"k":"b","v":true},{"k":"l","v":[1,"a",null]}]})",
      "https://bank.example");
  // "BANK" matches the title "My Bank" without regard to case.
  ProcessResult r = dorv({"view", "BANK"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only known fields print, in a fixed order whatever the payload order. The empty notes, the
  // numeric port and the unknown zzz do not appear. A multi-line value prints as is. In options,
  // the non-object "plain" is skipped, a missing v prints <nil>, numbers use the short exponent
  // form (1000000 → 1e+06) and lists print in brackets.
  EXPECT_EQ(r.out,
            "My Bank  (login)\n"
            "  username: al\n"
            "  password: s3cret\n"
            "  privateKey: -----BEGIN KEY-----\nAAAA\n-----END KEY-----\n"
            "  options:\n"
            "    Port 2222\n"
            "    n 1e+06\n"
            "    x <nil>\n"
            "    f 2.5\n"
            "    tiny 1e-05\n"
            "    b true\n"
            "    l [1 a <nil>]\n");
  EXPECT_EQ(r.err, "");
  // The same record by the beginning of its ID.
  EXPECT_EQ(dorv({"get", id.substr(0, 4)}).out, r.out);
}

TEST_F(Browse, ViewMatchesIdPrefixesExactlyAndTitlesIgnoringCase) {
  addRecord("note", "Alpha", R"({"content":"one"})", "", "0b7c21d9-aaaa");
  addRecord("note", "Beta 21d9", R"({"content":"two"})", "", "ABCDEF12-bbbb");
  addRecord("note", "my bank", R"({"content":"three"})", "", "ffff0000-cccc");
  const struct {
    std::vector<std::string> args;
    std::string want;  // the printed content line, or the error line
  } cases[] = {
      {{"0b7c"}, "  content: one\n"},
      {{"21d9"}, "  content: two\n"},  // by title only: IDs match from the start
      {{"abcdef"}, "error: no credential matching \"abcdef\"\n"},  // ID capitals never match
      {{"My", "Bank"}, "  content: three\n"},
      {{"--server", "x"}, "error: no credential matching \"--server x\"\n"},
      {{"tab\there"}, "error: no credential matching \"tab\\there\"\n"},
  };
  for (const auto& c : cases) {
    // An immediately invoked lambda builds the argument list: "view" followed by the case's words.
    ProcessResult r = dorv([&] {
      std::vector<std::string> a = {"view"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    // A want that starts with "error:" is looked for on standard error, any other on standard
    // output. find allows the line to sit inside the longer output.
    const std::string& text = c.want.rfind("error:", 0) == 0 ? r.err : r.out;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.args[0] << ": " << r.out << r.err;
  }
}

// Several matches exit 0 and list each ID's first 8 characters (22222 is shorter and shows whole)
// and title, in the order added, not sorted.
TEST_F(Browse, ViewListsSeveralMatchesWithoutDecrypting) {
  addRecord("note", "Work mail", "{}", "", "11111111-aaaa");
  addRecord("note", "Home mail", "{}", "", "22222");
  ProcessResult r = dorv({"view", "mail"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "Multiple matches — be more specific:\n  11111111  Work mail\n  22222  Home mail\n");
  // One empty word matches every record.
  EXPECT_EQ(dorv({"view", ""}).out, r.out);
}

// With no records, even the empty query that matches everything finds nothing, and the command
// exits 1.
TEST_F(Browse, ViewOfAnEmptyVaultWithAnEmptyQuery) {
  ProcessResult r = dorv({"view", ""});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no credential matching \"\"\n");
}

// These records are stored as raw nonce and ciphertext, so each one fails at a different step of
// opening.
TEST_F(Browse, ViewReportsRecordsThatDoNotOpen) {
  const Config c = readConfig();
  // Builds a note record with the given nonce and ciphertext text, bypassing addRecord's
  // encryption.
  auto raw = [&](const std::string& title, const std::string& nonce,
                 const std::string& ciphertext) {
    devvault::StoredRecord r;
    r.type = "note";
    r.title = title;
    r.nonce = nonce;
    r.ciphertext = ciphertext;
    r.epoch = 1;
    addRawRecord(r);
  };
  // The nonce "A=" is not valid base64, and the error names byte 1.
  raw("badnonce", "A=", b64encode(std::string(40, 'x')));
  raw("short", "", b64encode(std::string(23, 'x')));
  raw("forged", "", b64encode(std::string(60, 'x')));
  // This payload is a JSON array and decrypts, but the view needs an object.
  addRecord("note", "listpayload", "[1]");
  addRecord("note", "onlyunknown", R"({"colour":"red","port":"  "})");
  const std::pair<std::string, std::string> cases[] = {
      {"badnonce", "error: illegal base64 data at input byte 1\n"},
      {"short", "error: ciphertext too short\n"},
      {"forged", "error: decryption failed\n"},
      {"listpayload", "error: json: cannot read array as a payload object\n"},
  };
  // Each failure exits 1 with its one error line and prints nothing, not even the title.
  for (const auto& [title, err] : cases) {
    ProcessResult r = dorv({"view", title});
    EXPECT_EQ(r.exitCode, 1) << title;
    EXPECT_EQ(r.err, err) << title;
    EXPECT_EQ(r.out, "") << title;
  }
  // port is a known field and prints even when its value is only spaces; the unknown colour does
  // not.
  EXPECT_EQ(dorv({"view", "onlyunknown"}).out, "onlyunknown  (note)\n  port:   \n");
}

// The keys are checked before the query is matched: "x" matches nothing, yet the key errors come
// first.
TEST_F(Browse, ViewNeedsTheLocalKeysEvenWhenNothingWouldMatch) {
  Config c = readConfig();
  c.MasterPub = "";
  writeConfig(c);
  EXPECT_EQ(dorv({"view", "x"}).err, "error: missing master public key — run `dorv login`\n");
  // MasterPub is still empty here, yet the message now names the local key, so the local key is
  // checked first.
  c.UserPriv = "bad";
  writeConfig(c);
  EXPECT_EQ(dorv({"view", "x"}).err, "error: missing or invalid local key — run `dorv login`\n");
}

TEST_F(Browse, ListingFailuresReachTheUser) {
  // The listing fails with HTTP 500. The error names only the status, not the HTML body, and view
  // fails the same way because it lists before matching.
  vault_->addFault({"GET", "/api/credential/", 0, 500, "<html>down</html>"});
  EXPECT_EQ(dorv({"list"}).err, "error: could not list credentials: HTTP 500\n");
  EXPECT_EQ(dorv({"view", "x"}).err, "error: could not list credentials: HTTP 500\n");
}

TEST_F(Browse, AListingCutShortFailsToDecode) {
  // The listing answers 200 with its body cut short, so decoding fails.
  vault_->addFault(
      {"GET", "/api/credential/", 0, 200, R"({"items":[{"id":"x","title":"t"}]})", true});
  ProcessResult r = dorv({"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // rfind at position 0 tests that the error starts with the invalid-JSON prefix; the decoder's
  // own detail follows it.
  EXPECT_EQ(r.err.rfind("error: invalid JSON: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace dorv::testing
