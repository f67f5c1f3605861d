// The command word, usage text, exit statuses and the error line.
#include <algorithm>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "text.h"

namespace dorv::testing {
namespace {

// The usage text with a given config path on its last line; the login description is one output
// line split across two literals.
std::string expectedUsage(const std::string& configPath) {
  return "dorv — CLI for your dorv vault\n"
         "\n"
         "Usage:\n"
         "  dorv register [--server URL]   Create an account (generates your keys)\n"
         "  dorv login    [--server URL]   Log in; recovers your key via master password if "
         "needed\n"
         "  dorv logout                    Forget local credentials and key\n"
         "  dorv list                      List your credentials\n"
         "  dorv view <id|title>           Decrypt and show a credential\n"
         "  dorv ssh <name> [--ttl secs]   Connect via ssh; loads the key into your agent\n"
         "  dorv agent [--refresh secs]    Run a persistent ssh-agent serving your vault keys\n"
         "  dorv setup                     Install the agent as a service + wire up ~/.ssh/config\n"
         "  dorv whoami                    Show the logged-in account\n"
         "\n"
         "Config: " +
         configPath + "\n";
}

class Dispatcher : public DorvE2E {
 protected:
  // The default expected usage names the fixture's config file.
  std::string usage() const { return expectedUsage(configFile()); }
};

// With no words, the usage goes to standard output but the exit status is 1.
TEST_F(Dispatcher, NoArgumentsPrintsUsageAndFails) {
  ProcessResult r = dorv({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, usage());
  EXPECT_EQ(r.err, "");
}

// The 14 lines are the title, a blank, "Usage:", nine command lines (indices 3 to 11), a blank and
// the Config line. Column 34 is index 33, and indices 31 and 32 must be spaces so the longest
// command still leaves a two-space gap.
TEST_F(Dispatcher, UsageDescriptionsStartInColumn34) {
  const std::string text = dorv({"help"}).out;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 14u);
  for (std::size_t i = 3; i <= 11; ++i) {
    EXPECT_EQ(lines[i].substr(0, 2), "  ");
    EXPECT_EQ(lines[i][31], ' ') << lines[i];
    EXPECT_EQ(lines[i][32], ' ') << lines[i];
    EXPECT_NE(lines[i][33], ' ') << lines[i];
  }
}

// Words after a help word are ignored, even a real command word such as login.
TEST_F(Dispatcher, HelpWordsPrintUsageAndSucceed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "login", "x"}}) {
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
  }
}

// "--version list" still prints only the version. The version string must contain a dot.
TEST_F(Dispatcher, VersionWordsPrintTheVersionAndSucceed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"--version"}, {"--version", "list"}}) {
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, "dorv " DORV_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(std::string(DORV_VERSION).find('.'), std::string::npos);
  EXPECT_EQ(dorv({"-v"}).exitCode, 1);  // not a version word: unknown
}

// The first word alone is the command. Matching is case-sensitive, prefixes and the empty word are
// not accepted, and a leading flag is not skipped. The error names the word and adds a blank line,
// and the usage follows on standard output.
TEST_F(Dispatcher, UnknownWordsAreNamedThenUsageFollows) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"LIST"},
                                               {"lis"},
                                               {""},
                                               {"--server", "http://x", "list"},
                                               {"Help"}}) {
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "unknown command: " + args[0] + "\n\n");
    EXPECT_EQ(r.out, usage());
  }
}

TEST_F(Dispatcher, UsageShowsTheConfigPathUnderXdgConfigHome) {
  // The trailing slash in XDG_CONFIG_HOME does not double in the path shown; an empty value falls
  // back to the default path.
  env_["XDG_CONFIG_HOME"] = home_ / "xdg/";
  EXPECT_EQ(dorv({"help"}).out, expectedUsage(home_ / "xdg/dorv/config.json"));
  env_["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(dorv({"help"}).out, usage());
}

// Extra words and unknown flags after whoami or ls do not change the error: every one fails on the
// missing session with one line.
TEST_F(Dispatcher, ACommandErrorIsOneLineOnStandardError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"whoami"}, {"whoami", "extra", "words"}, {"list"}, {"ls", "-x"}}) {
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: not logged in — run `dorv login` first\n");
    EXPECT_EQ(r.out, "");
  }
}

// Without a query every alias gives the same usage error, which names "view". With a query it gets
// as far as the session check.
TEST_F(Dispatcher, ViewAliasesBehaveAlike) {
  for (const char* word : {"view", "show", "get"}) {
    ProcessResult r = dorv({word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: usage: dorv view <id|title>\n");
    ProcessResult q = dorv({word, "anything"});
    EXPECT_EQ(q.err, "error: not logged in — run `dorv login` first\n");
  }
}

// --help after login is login's argument, so login runs: its prompts go to standard error and it
// fails, and the usage is not printed.
TEST_F(Dispatcher, HelpAfterACommandWordBelongsToTheCommand) {
  ProcessResult r = dorv({"login", "--help"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Username: Account password: \nerror: login failed: ", 0), 0u) << r.err;
}

// The two contents are an empty file and a token of the wrong type. The answers on standard input
// are never asked for, because no "Username" prompt appears. The error is a single line, the file
// keeps its bytes and no request reaches the vault. help still prints the usage with this config.
TEST_F(Dispatcher, AnUnreadableConfigStopsEveryCommandBeforeItStarts) {
  for (const std::string& content : {std::string(""), std::string(R"({"token": 5})")}) {
    writeTextFile(configFile(), content);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"whoami"},
                                                 {"list"},
                                                 {"view", "x"},
                                                 {"logout"},
                                                 {"login"},
                                                 {"register"}}) {
      ProcessResult r = dorv(args, "alice\npw\npw\npw\n");
      EXPECT_EQ(r.exitCode, 1) << args[0];
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << args[0] << ": " << r.err;
      EXPECT_EQ(r.err.find("Username"), std::string::npos) << args[0];
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(readTextFile(configFile()), content);
    }
    EXPECT_TRUE(vault_->requests().empty());
    EXPECT_EQ(dorv({"help"}).out, usage());
  }
}

TEST_F(Dispatcher, TheSshWordsReachTheirCommands) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"ssh"}, 1, "error: usage: dorv ssh <name> [--ttl secs] [-- extra ssh args]\n"},
      {{"agent"}, 1, "error: not logged in — run `dorv login` first\n"},
      {{"setup"}, 0, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = dorv(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace dorv::testing
