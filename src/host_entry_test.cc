#include "host_entry.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

payload parsed(const std::string& json) {
  Result<payload> p = parseJSONObject(json);
  EXPECT_TRUE(p.ok()) << json;
  return p.ok() ? *p : payload();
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

TEST(HostBlock, QuotesPathsTheClientWouldSplitOrExpand) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/run/user/1/dorv-agent.sock", "/run/user/1/dorv-agent.sock"},
      {"/home/a b/agent.sock", "\"/home/a b/agent.sock\""},
      {"/home/100%/agent.sock", "/home/100%%/agent.sock"},
      {"/home/a b%d/x", "\"/home/a b%%d/x\""},
      {"/home/a\"q/x", "\"/home/a\\\"q/x\""},
      {"/home/a\\b c/x", "\"/home/a\\\\b c/x\""},
      {"/home/a\\b/x", "\"/home/a\\\\b/x\""},
      {"/home/a'b/x", "\"/home/a'b/x\""},
      {"/home/$HOME/x", "/home/$HOME/x"},
  };
  for (const auto& c : cases) {
    Result<std::string> written = sshConfigPath(c.path);
    ASSERT_TRUE(written.ok()) << c.path;
    EXPECT_EQ(*written, c.want) << c.path;
  }
  for (const std::string path : {"/home/a\nb", "/home/${HOME}/x", "/a\x7f"}) {
    EXPECT_FALSE(sshConfigPath(path).ok()) << path;
  }
}

}  // namespace
}  // namespace dorv
