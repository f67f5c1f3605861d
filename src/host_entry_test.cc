#include "host_entry.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "captured_run.h"
#include "support/process.h"
#include "text.h"

namespace dorv {
namespace {

payload parsed(const std::string& json) {
  Result<payload> p = parseJSONObject(json);
  EXPECT_TRUE(p.ok()) << json;
  return p.ok() ? *p : payload();
}

// The name the client itself checks, read from `ssh -G` for the block as
// the agent writes it: HostKeyAlias when set, else "[hostname]:port" off
// port 22, the port as the client reads it.
TEST(ClientKnownHostsName, IsTheNameTheClientChecks) {
  const struct {
    HostFields fields;
    std::string want;
  } cases[] = {
      {{"Git.Example", "", "", {}}, "git.example"},
      {{"git.example", "", "022", {}}, "git.example"},
      {{"git.example", "", "02222", {}}, "[git.example]:2222"},
      {{"git.example", "", "", {"Port 2200"}}, "[git.example]:2200"},
      {{"git.example", "", "22", {"Port=0443"}}, "[git.example]:443"},
      {{"git.example", "", "2222", {"Port 2200"}}, "[git.example]:2222"},
      {{"git.example", "", "2222", {"HostKeyAlias gitbox", "HostKeyAlias other"}}, "gitbox"},
      {{"", "", "", {"hostname real.example", "port 8022"}}, "[real.example]:8022"},
      {{"", "", "", {}}, "box"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string block = hostBlock("box", c.fields, "/k.pub", "/a.sock");
    SCOPED_TRACE(block);
    EXPECT_EQ(clientKnownHostsName("box", c.fields), c.want);
    testing::writeTextFile(dir / "config", block);
    Result<CapturedRun> run = runCaptured({"ssh", "-G", "-F", dir / "config", "box"});
    ASSERT_TRUE(run.ok() && run->exitStatus == 0) << (run.ok() ? run->err : "");
    std::map<std::string, std::string> settings;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) settings[line.substr(0, space)] = line.substr(space + 1);
    }
    const std::string& port = settings["port"];
    const std::string checked = settings.count("hostkeyalias") ? settings["hostkeyalias"]
                                : port == "22"                 ? settings["hostname"]
                                               : "[" + settings["hostname"] + "]:" + port;
    EXPECT_EQ(lowerCase(clientKnownHostsName("box", c.fields)), lowerCase(checked));
  }
}

TEST(Slugify, MakesAnAliasFromATitle) {
  const struct {
    std::string title, alias;
  } cases[] = {
      {"Prod Web (EU)", "prod-web-eu"},
      {"My Server #2", "my-server-2"},
      {"-Build.Box-", "build.box"},
      {"Ünïx", "n-x"},  // one accented letter is one "-"
      {"  \t  ", ""},
      {"#!@ ()", ""},
      {"db_main.eu-1", "db_main.eu-1"},
      {"  ΣΑΣ box ", "box"},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte counts as one character
      {"A--B", "a--b"},
      {"x -- y", "x----y"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.alias) << c.title;
}

// A record's own alias when it is one Host pattern and one file name; else
// the title's slug, marked as replacing the alias when one was set.
TEST(HostAliasFor, TakesAPlainAliasElseTheTitlesSlug) {
  const struct {
    std::string alias, title;
    std::string want;
    bool replaced;
  } cases[] = {
      {"web", "Fallback", "web", false},
      {"Db_1.eu-2", "Fallback", "Db_1.eu-2", false},
      {".x", "Fallback", ".x", false},
      {"", "Fallback", "fallback", false},
      {"", "Prod Web (EU)", "prod-web-eu", false},
      {"", "#!@", "", false},
      {".", "Fallback", "fallback", true},
      {"..", "Fallback", "fallback", true},
      {"*", "Fallback", "fallback", true},
      {"a b", "Fallback", "fallback", true},
      {"a/b", "Fallback", "fallback", true},
      {"../x", "Fallback", "fallback", true},
      {"wéb", "Fallback", "fallback", true},
      {"a,b", "Fallback", "fallback", true},
      {"!a", "Fallback", "fallback", true},
      {"a?", "Fallback", "fallback", true},
      {"a\tb", "Fallback", "fallback", true},
      {"a b", "Two Words", "two-words", true},
      {"*", "###", "", true},
  };
  for (const auto& c : cases) {
    const HostAlias got = hostAliasFor(c.alias, c.title);
    EXPECT_EQ(got.alias, c.want) << c.alias << " / " << c.title;
    EXPECT_EQ(got.replaced, c.replaced) << c.alias << " / " << c.title;
  }
}

TEST(Options, ReadsTheListInPayloadOrder) {
  const struct {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({})", {}},
      {R"({"options": {"k": "a", "v": "b"}})", {}},
      {R"({"options": "Compression yes"})", {}},
      {R"({"options": ["x", 3, null, {"k": " Compression ", "v": " yes "}]})", {"Compression yes"}},
      {R"({"options": [{"k": "ForwardAgent"}]})", {"ForwardAgent"}},
      {R"({"options": [{"k": "", "v": "x"}, {"k": 5, "v": "y"}, {"v": "z"}, {"k": "  "}]})", {}},
      {R"({"options": [{"k": "A", "v": 1}, {"k": "A", "v": "two words"}, {"k": "b c", "v": ""}]})",
       {"A", "A two words", "b c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(options(parsed(c.json)), c.want) << c.json;
}

TEST(HostBlock, WritesTheLinesInOrder) {
  const std::string tail =
      "    IdentityAgent /run/user/1/dorv-agent.sock\n"
      "    IdentitiesOnly yes\n"
      "    IdentityFile /run/user/1/dorv/keys/web.pub\n";
  const struct {
    std::string json, want;
  } cases[] = {
      {R"({})", "Host web\n" + tail},
      {R"({"hostname": " h.example ", "user": "deploy", "port": "2222",
           "options": [{"k": "ServerAliveInterval", "v": "30"}, {"k": "Compression", "v": "yes"}]})",
       "Host web\n    HostName h.example\n    User deploy\n    Port 2222\n"
       "    ServerAliveInterval 30\n    Compression yes\n" +
           tail},
      {R"({"port": " 22 "})", "Host web\n" + tail},
      {R"({"port": 2222})", "Host web\n" + tail},
      {R"({"port": "022"})", "Host web\n    Port 022\n" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostBlock("web", hostFields(parsed(c.json)), "/run/user/1/dorv/keys/web.pub",
                        "/run/user/1/dorv-agent.sock"),
              c.want)
        << c.json;
  }
}

TEST(CheckHostFields, NamesTheFirstFieldThatReachesBeyondTheRecord) {
  const struct {
    HostFields fields;
    std::string want;  // describe() of the fault, or empty
  } cases[] = {
      {{"h", "u", "22", {"Compression yes", "ServerAliveInterval=30"}}, ""},
      {{"a\nHost *", "", "", {}}, "hostname holds a control character"},
      {{"", "a\tb", "", {}}, "user holds a control character"},
      {{"", "", "22\x7f", {}}, "port holds a control character"},
      {{"", "", "", {"Compression yes", "match all"}}, "option 2 uses the keyword match"},
      {{"", "", "", {"Include=/etc/passwd"}}, "option 1 uses the keyword Include"},
      {{"", "", "", {"\"Match\" all"}}, "option 1 has a keyword that is not a plain word"},
      {{"", "", "", {"M\"atch\" all"}}, "option 1 has a keyword that is not a plain word"},
      {{"", "", "", {"Host\\ x"}}, "option 1 has a keyword that is not a plain word"},
      {{"", "", "", {"'Host' x"}}, "option 1 has a keyword that is not a plain word"},
      {{"", "", "", {"User a\rb"}}, "option 1 holds a control character"},
  };
  for (const auto& c : cases) {
    const auto fault = checkHostFields(c.fields);
    EXPECT_EQ(fault ? describe(*fault) : "", c.want) << c.want;
  }
  // ssh's own command line refuses scoped keywords itself: control characters only.
  EXPECT_FALSE(checkHostFields({"", "", "", {"\"Match\" all"}}, false).has_value());
}

TEST(ReadHostEntries, ReadsAliasesAndKeyFilesAsTheAgentWritesThem) {
  const std::string text =
      "# managed by dorv agent — do not edit\n\nHost web\n    IdentityFile /k/web.pub\n\n"
      "Host db\n    HostName x\n    IdentityFile \"/a b/100%%/q\\\"\\\\/db.pub\"\n";
  const std::vector<HostEntry> entries = readHostEntries(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].alias, "web");
  EXPECT_EQ(entries[0].identityFile, "/k/web.pub");
  EXPECT_EQ(entries[1].alias, "db");
  EXPECT_EQ(entries[1].identityFile, "/a b/100%/q\"\\/db.pub");
}

}  // namespace
}  // namespace dorv
