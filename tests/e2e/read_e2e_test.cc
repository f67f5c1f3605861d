// dorv read: one value, or the whole record as JSON, for a script.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "support/ssh_keys.h"

namespace dorv::testing {
namespace {

using Ordered = nlohmann::ordered_json;

// Each test starts with an account named alice registered through the fixture, so the dorv
// commands that follow run against a vault that already has a session and can take records from
// addRecord.
class Read : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
  }

  // `dorv read args...` with standard output on a terminal.
  ProcessResult readOnTerminal(const std::vector<std::string>& args) {
    // The binary is started directly rather than through dorv(), because only ProcessOptions can
    // put standard output on a terminal; env_ and the home directory are copied in by hand for the
    // same reason.
    std::vector<std::string> argv = {DORV_BINARY, "read"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = env_;
    options.cwd = home_.path();
    // A terminal on standard output is what switches read to escaping control characters, as the
    // later tests expect.
    options.stdoutTerminal = true;
    return runProcess(argv, options);
  }
};

TEST_F(Read, EachFieldKindPrintsItsValueAndNothingElse) {
  // The payload holds one value of each JSON kind: a string, an integer, a fraction, a boolean,
  // null, an array of objects, a string with its own line feeds, an empty string and one padded
  // with spaces.
  const std::string payload =
      R"({"username":"al","password":"s3cret","port":2222,"ratio":2.5,"on":true,"none":null,)"
      R"("options":[{"k":"Port","v":22},{"k":"x","v":"y"}],"notes":"one\ntwo\n","empty":"",)"
      R"("padded":"  spaced  "})";
  // The returned id is kept so the "id" case can expect exactly that value back.
  const std::string id = addRecord("login", "Web login", payload, "https://w.example");
  const struct {
    std::string field;
    std::string out;
  } cases[] = {
      {"password", "s3cret\n"},
      {"username", "al\n"},
      {"port", "2222\n"},
      {"ratio", "2.5\n"},
      {"on", "true\n"},
      {"none", "null\n"},
      {"options", R"([{"k":"Port","v":22},{"k":"x","v":"y"}])"
                  "\n"},
      {"notes", "one\ntwo\n"},  // already ends with a line feed: none added
      {"empty", "\n"},
      {"padded", "  spaced  \n"},  // exactly as stored, white space kept
      {"id", id + "\n"},
      {"title", "Web login\n"},
      {"type", "login\n"},
      {"url", "https://w.example\n"},
  };
  for (const auto& c : cases) {
    // The query "web" "LOGIN" differs in case from the title "Web login", so every case also
    // expects the lookup to ignore case across two words.
    ProcessResult r = dorv({"read", c.field, "web", "LOGIN"});
    EXPECT_EQ(r.exitCode, 0) << c.field << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.field;
    EXPECT_EQ(r.err, "") << c.field;
  }
  // Keys compare exactly; a field the record lacks prints nothing.
  for (const std::string field : {"Password", "missing", "host"}) {
    ProcessResult r = dorv({"read", field, "web"});
    EXPECT_EQ(r.exitCode, 1) << field;
    EXPECT_EQ(r.out, "") << field;
    EXPECT_EQ(r.err, "error: record \"Web login\" has no field \"" + field + "\"\n");
  }
}

TEST_F(Read, AStoredKeyWinsOverTheListingFieldOfItsName) {
  // The payload stores its own "url" and "title" beside the listing's url and title; "type" exists
  // only in the listing, so the third read shows the listing value is still used where the payload
  // has no key of that name.
  addRecord("login", "Shop", R"({"url":"https://stored.example","title":"inside"})",
            "https://listed.example");
  EXPECT_EQ(dorv({"read", "url", "shop"}).out, "https://stored.example\n");
  EXPECT_EQ(dorv({"read", "title", "shop"}).out, "inside\n");
  EXPECT_EQ(dorv({"read", "type", "shop"}).out, "login\n");
}

TEST_F(Read, JsonIsTheRecordAsStoredInItsKeyOrder) {
  const std::string payload =
      R"({"zeta":"last letter","alpha":1,"nested":{"b":[1,2.5,"x"],"a":null},)"
      R"("password":"p\u00e9\u0001","big":12345678901234})";
  const std::string id = addRecord("note", "Stored order", payload, "https://o.example");
  ProcessResult r = dorv({"read", "--json", "stored", "order"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.back(), '\n');
  // Exactly one line feed, the last byte, means the whole record is written as a single JSON line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
  const Ordered got = Ordered::parse(r.out);
  const Ordered want = {{"id", id},
                        {"type", "note"},
                        {"title", "Stored order"},
                        {"url", "https://o.example"},
                        {"payload", Ordered::parse(payload)}};
  // Comparing the dumps of two ordered_json values makes both the top-level order id, type, title,
  // url, payload and the payload's own order zeta, alpha, nested… part of the check.
  EXPECT_EQ(got.dump(), want.dump());
  // An empty record (stored as null) is an empty object.
  addRecord("note", "Nothing inside", "null");
  EXPECT_EQ(Ordered::parse(dorv({"read", "--json", "nothing"}).out)["payload"], Ordered::object());
}

// A number beyond a double's precision, or written with a form of its own,
// reaches a script as it was stored: read, read --json and run alike.
TEST_F(Read, NumbersArePrintedAsStored) {
  // A value parsed into a double would keep only about 17 digits of pin, drop the trailing zero of
  // 1.50 and rewrite 1e3, so each of these forms checks that the stored text passes through
  // unchanged.
  addRecord("note", "Numbers",
            R"({"pin":12345678901234567890123456789,"rate":1.50,"list":[1e3,-0.0]})");
  const struct {
    std::string field, value;
  } cases[] = {
      {"pin", "12345678901234567890123456789"},
      {"rate", "1.50"},
      {"list", "[1e3,-0.0]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dorv({"read", c.field, "numbers"}).out, c.value + "\n");
    // printenv adds its own line feed, so run is expected to put the bare value into V, with no
    // line feed of its own.
    ProcessResult run =
        dorv({"run", "--env", "V=dorv://numbers/" + c.field, "--", "printenv", "V"});
    EXPECT_EQ(run.out, c.value + "\n") << run.err;
  }
  const std::string json = dorv({"read", "--json", "numbers"}).out;
  // The raw text is searched rather than parsed, since parsing would normalize the numbers the
  // test is checking.
  EXPECT_NE(json.find(R"("payload":{"pin":12345678901234567890123456789,"rate":1.50,)"
                      R"("list":[1e3,-0.0]})"),
            std::string::npos)
      << json;
}

TEST_F(Read, APrivateKeyGoesToAFileByteForByte) {
  // The first generated key without a passphrase is used; its file must end with a line feed for
  // the trimmed case below to mean anything.
  const GeneratedKey key = plainKeysOfEachType().front();
  const std::string keyText = readTextFile(key.path);
  ASSERT_EQ(keyText.back(), '\n');
  addRecord("ssh_key", "Box", nlohmann::json{{"privateKey", keyText}}.dump());
  // Stored without its last line feed, the key still comes out as a file.
  addRecord("ssh_key", "Trimmed",
            nlohmann::json{{"privateKey", keyText.substr(0, keyText.size() - 1)}}.dump());
  for (const std::string title : {"box", "trimmed"}) {
    ProcessResult r = dorv({"read", "privateKey", title});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, keyText) << title;
    const std::string file = home_ / (title + ".key");
    writeTextFile(file, r.out);
    // ssh-keygen refuses a private key file that others can read, so the file is narrowed to the
    // owner before the public key is derived.
    chmod(file.c_str(), 0600);
    // Deriving the same public key from the printed file as from the original proves the output is
    // a usable key, not merely similar text.
    EXPECT_EQ(sshKeygenPublic(file, ""), sshKeygenPublic(key.path, "")) << title;
  }
}

TEST_F(Read, ControlCharactersPassAPipeExactlyAndReachATerminalEscaped) {
  // The value holds an ESC-started OSC sequence ended by BEL, a DEL, the two-byte UTF-8 form of C1
  // control U+009B, and CR LF.
  const std::string value =
      "a\x1b]0;owned\x07"
      "b\x7f\xc2\x9b"
      "c\r\n";
  addRecord("note", "Tty\x1b[2J", nlohmann::json{{"secret", value}}.dump());
  // Through a pipe the bytes come out untouched, and no line feed is added since the value already
  // ends with one.
  EXPECT_EQ(dorv({"read", "secret", "tty"}).out, value);

  ProcessResult shown = readOnTerminal({"secret", "tty"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "a\\x1b]0;owned\\ab\\x7f\\u009bc\\r\\n\n");

  // JSON on a terminal stays JSON: DEL and C1 controls become \u escapes too.
  ProcessResult json = readOnTerminal({"--json", "tty"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // Every byte but the final line feed is expected to be printable ASCII, which also covers the
  // ESC in the title.
  for (unsigned char c : json.out.substr(0, json.out.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte " << int(c) << " in " << json.out;
  }
  const Ordered parsed = Ordered::parse(json.out);
  EXPECT_EQ(parsed["payload"]["secret"], value);
  EXPECT_EQ(parsed["title"], "Tty\x1b[2J");
  // Through a pipe the JSON holds the exact characters.
  EXPECT_EQ(Ordered::parse(dorv({"read", "--json", "tty"}).out)["payload"]["secret"], value);
}

TEST_F(Read, FindsOneRecordAsViewDoesAndRefusesSeveral) {
  // Both records are given explicit ids, so "1111" can pick the first by id prefix and the error
  // listing below has fixed text.
  addRecord("note", "Work mail", R"({"password":"w"})", "", "11111111-aaaa");
  addRecord("note", "Home mail", R"({"password":"h"})", "", "22222");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {{"password", "1111"}, 0, "w\n", ""},
      {{"password", "HOME", "Mail"}, 0, "h\n", ""},
      {{"password", "nothing"}, 1, "", "error: no credential matching \"nothing\"\n"},
      {{"password", "mail"},
       1,
       "",
       "error: 2 credentials match \"mail\" — be more specific\n"
       "  11111111  Work mail\n  22222  Home mail\n"},
      {{"--json", "mail"},
       1,
       "",
       "error: 2 credentials match \"mail\" — be more specific\n"
       "  11111111  Work mail\n  22222  Home mail\n"},
      {{"password"},
       1,
       "",
       "error: usage: dorv read <field> <id|title>  or  dorv read --json <id|title>\n"},
      {{}, 1, "", "error: usage: dorv read <field> <id|title>  or  dorv read --json <id|title>\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A record that does not open is refused in view's words.
  addRecord("note", "broken list", "[1]");
  EXPECT_EQ(dorv({"read", "--json", "broken"}).err,
            "error: json: cannot read array as a payload object\n");
  // read and view are run separately and their error text must be identical.
  EXPECT_EQ(dorv({"read", "--json", "broken"}).err, dorv({"view", "broken"}).err);
}

TEST_F(Read, NoNewlineGivesTheValueExactly) {
  addRecord("login", "Exact", R"({"password":"s3cret","notes":"ends\n","port":22,"empty":""})",
            "https://e.example");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-n", "password", "exact"}, "s3cret"},
      {{"--no-newline", "password", "exact"}, "s3cret"},
      {{"-n", "notes", "exact"}, "ends\n"},  // its own line feed stays
      {{"-n", "port", "exact"}, "22"},
      {{"-n", "empty", "exact"}, ""},
      {{"-n", "url", "exact"}, "https://e.example"},
      {{"password", "exact"}, "s3cret\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, "");
  }
  // With --json, in either order: the same one line without its line feed.
  const std::string line = dorv({"read", "--json", "exact"}).out;
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(dorv({"read", "-n", "--json", "exact"}).out, line.substr(0, line.size() - 1));
  EXPECT_EQ(dorv({"read", "--json", "--no-newline", "exact"}).out, line.substr(0, line.size() - 1));
  // On a terminal the value is escaped, still without a line feed.
  addRecord("note", "Tty exact", nlohmann::json{{"secret", "a\x1b[2Jb"}}.dump());
  // With -n on a terminal, ESC is still escaped as \x1b and nothing follows the last character.
  ProcessResult shown = readOnTerminal({"-n", "secret", "tty"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "a\\x1b[2Jb");
  // The flags alone are not a field and a query.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"read", "-n"}, {"read", "-n", "password"}, {"read", "-n", "--json"}}) {
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "error: usage: dorv read <field> <id|title>  or  dorv read --json <id|title>\n");
  }
}

TEST_F(Read, RenewsADueSessionAsViewDoes) {
  Config c = readConfig();
  // An expiry long past makes the token due, so read is expected to renew it before fetching and
  // to write the new expiry back.
  c.TokenExpiresAt = "2000-01-01T00:00:00Z";
  writeConfig(c);
  addRecord("note", "Renewed", R"({"password":"r"})");
  ProcessResult r = dorv({"read", "password", "renewed"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "r\n");
  EXPECT_NE(readConfig().TokenExpiresAt, "2000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace dorv::testing
