// dorv as git's credential helper, driven by git's own `git credential fill`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

// Takes everything before the last '/', so "/b/out/dorv" gives "/b/out". With no slash, rfind
// returns npos and substr keeps the whole string.
std::string buildDir() {
  const std::string binary = DORV_BINARY;
  return binary.substr(0, binary.rfind('/'));
}

class GitCredential : public DorvE2E {
 protected:
  void SetUp() override {
    // The base SetUp must run first because it creates the vault and env_. Registering alice then
    // saves the config that addRecord needs.
    DorvE2E::SetUp();
    registerUser("alice");
    // git finds the helper `dorv` as git-credential-dorv on PATH.
    env_["PATH"] = buildDir() + ":/usr/bin:/bin";
    // With no system configuration, git cannot pick up a system-wide helper.
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    // With prompts off, git fails instead of waiting for a terminal. The refusal checks look for
    // its "terminal prompts disabled" message.
    env_["GIT_TERMINAL_PROMPT"] = "0";
  }

  // `git credential fill` for the request lines, with dorv as the only helper.
  ProcessResult fill(const std::string& request, bool useHttpPath = false) {
    std::vector<std::string> argv = {"/usr/bin/git", "-c", "credential.helper=dorv"};
    if (useHttpPath) {
      argv.push_back("-c");
      // Only with useHttpPath does git pass the request's path line to the helper. The cases that
      // choose records by path set it.
      argv.push_back("credential.useHttpPath=true");
    }
    argv.push_back("credential");
    argv.push_back("fill");
    ProcessOptions options;
    options.env = env_;
    options.cwd = home_.path();
    // The extra newline ends the request with the blank line that git expects.
    options.stdinData = request + "\n";
    return runProcess(argv, options);
  }

  std::string fillPassword(const std::string& request, bool useHttpPath = false) {
    ProcessResult r = fill(request, useHttpPath);
    const std::size_t at = r.out.find("password=");
    if (r.exitCode != 0 || at == std::string::npos) return "<none: " + r.err + ">";
    return r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
  }
};

TEST_F(GitCredential, GitFillGetsTheOneBestRecord) {
  // The record's host is "GitHub.com" but the request asks for "github.com", so this match ignores
  // case.
  addRecord("login", "GitHub", R"({"username":"octo","password":"gh-pass"})", "https://GitHub.com");
  // The URL only in the payload, with its port.
  addRecord("login", "Corp",
            R"({"url":"https://git.corp:8443/","username":"c","password":"corp"})");
  // Team, Special and Else share one host. With paths, the longest matching path prefix decides.
  // Without a path, all three tie, as the refusals show.
  addRecord("login", "Team", R"({"username":"team-user","password":"team"})",
            "https://code.example/team");
  addRecord("login", "Special", R"({"username":"special-user","password":"special"})",
            "https://code.example/team/special/");
  addRecord("login", "Else", R"({"username":"else-user","password":"else"})",
            "https://code.example/else");
  // This URL has no scheme but still matches an https request.
  addRecord("login", "Alice", R"({"username":"alice","password":"a-pass"})", "multi.example");
  addRecord("login", "Bob", R"({"username":"bob","password":"b-pass"})", "https://multi.example");
  // This http URL must not answer an https request; it is refused below.
  addRecord("login", "Plain http", R"({"password":"p"})", "http://plain.example");
  // The password holds a line feed. It is refused, and the refusal loop checks that "line1" never
  // reaches stderr.
  addRecord("login", "Two lines", R"({"password":"line1\nline2"})", "https://lines.example");
  addRecord("login", "No password", R"({"username":"u"})", "https://nopass.example");

  ProcessResult github = fill("protocol=https\nhost=github.com");
  ASSERT_EQ(github.exitCode, 0) << github.err;
  // git echoes protocol and host and appends the username and password that dorv returned.
  EXPECT_EQ(github.out, "protocol=https\nhost=github.com\nusername=octo\npassword=gh-pass\n");
  EXPECT_EQ(github.err, "");

  const struct {
    std::string request;
    bool useHttpPath;
    std::string password;
  } cases[] = {
      {"protocol=https\nhost=git.corp:8443", false, "corp"},
      {"protocol=https\nhost=code.example\npath=team/special/repo.git", true, "special"},
      {"protocol=https\nhost=code.example\npath=team/other.git", true, "team"},
      {"protocol=https\nhost=code.example\npath=else/x.git", true, "else"},
      {"protocol=https\nhost=multi.example\nusername=bob", false, "b-pass"},
      {"protocol=https\nhost=multi.example\nusername=alice", false, "a-pass"},
  };
  for (const auto& c : cases) {
    // The request is streamed so that a failing case can be identified.
    EXPECT_EQ(fillPassword(c.request, c.useHttpPath), c.password) << c.request;
  }

  // Each refusal: nothing from dorv, one line of why, and git goes on to its
  // own prompt (disabled here, so it fails).
  const struct {
    std::string request;
    bool useHttpPath;
    std::string line;
  } refused[] = {
      {"protocol=https\nhost=git.corp", false, "dorv: no credential for https://git.corp\n"},
      {"protocol=https\nhost=plain.example", false,
       "dorv: no credential for https://plain.example\n"},
      {"protocol=https\nhost=code.example\npath=nothing/x.git", true,
       "dorv: no credential for https://code.example/nothing/x.git\n"},
      {"protocol=https\nhost=code.example", false,
       "dorv: 3 credentials match https://code.example equally well — set a path on one, or ask "
       "with a username\n"},
      {"protocol=https\nhost=multi.example", false,
       "dorv: 2 credentials match https://multi.example equally well — set a path on one, or ask "
       "with a username\n"},
      {"protocol=https\nhost=multi.example\nusername=carol", false,
       "dorv: no credential for https://multi.example\n"},
      {"protocol=https\nhost=lines.example", false,
       "dorv: record \"Two lines\" holds a line feed or NUL byte that git cannot take\n"},
      {"protocol=https\nhost=nopass.example", false,
       "dorv: record \"No password\" has no password\n"},
  };
  for (const auto& c : refused) {
    ProcessResult r = fill(c.request, c.useHttpPath);
    // A nonzero exit comes from git's disabled prompt after dorv declines, not from dorv.
    EXPECT_NE(r.exitCode, 0) << c.request;
    EXPECT_EQ(r.out, "") << c.request;
    EXPECT_TRUE(r.err.starts_with(c.line)) << c.request << "\n" << r.err;
    EXPECT_NE(r.err.find("terminal prompts disabled"), std::string::npos) << r.err;
    // No refusal may echo secret text, such as the multi-line password.
    EXPECT_EQ(r.err.find("line1"), std::string::npos) << r.err;
  }
}

TEST_F(GitCredential, NotLoggedInFallsThroughQuietly) {
  addRecord("login", "GitHub", R"({"password":"gh-pass"})", "https://github.com");
  // After logout the records stay in the vault, but the helper can no longer reach them.
  dorv({"logout"});
  ProcessResult r = fill("protocol=https\nhost=github.com");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("dorv: not logged in — run `dorv login` first\n")) << r.err;
  // Asked directly, the helper itself ends with status 0 and prints nothing.
  ProcessOptions options;
  options.env = env_;
  // Trailing "\n\n" ends the last field and adds the terminating blank line.
  options.stdinData = "protocol=https\nhost=github.com\n\n";
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {DORV_BINARY, "git-credential", "get"}, {buildDir() + "/git-credential-dorv", "get"}}) {
    ProcessResult direct = runProcess(argv, options);
    // Exit 0 with empty stdout lets git try its next helper or prompt instead of failing in the
    // helper.
    EXPECT_EQ(direct.exitCode, 0) << argv[0];
    EXPECT_EQ(direct.out, "") << argv[0];
    EXPECT_EQ(direct.err, "dorv: not logged in — run `dorv login` first\n") << argv[0];
  }
}

TEST_F(GitCredential, StoreAndEraseChangeNothingAndAskNothing) {
  addRecord("login", "GitHub", R"({"username":"octo","password":"gh-pass"})", "https://github.com");
  // This request count is compared after store, erase, approve and reject, to show that none of
  // them contacted the vault.
  const std::size_t before = requestsTo("/").size();
  ProcessOptions options;
  options.env = env_;
  options.stdinData = "protocol=https\nhost=github.com\nusername=x\npassword=new\n\n";
  // "some-later-action" shows that unknown actions are also ignored with status 0, not rejected.
  for (const char* action : {"store", "erase", "some-later-action"}) {
    for (const std::vector<std::string>& argv :
         std::vector<std::vector<std::string>>{{DORV_BINARY, "git-credential", action},
                                               {buildDir() + "/git-credential-dorv", action}}) {
      ProcessResult r = runProcess(argv, options);
      EXPECT_EQ(r.exitCode, 0) << action;
      EXPECT_EQ(r.out, "") << action;
      EXPECT_EQ(r.err, "") << action;
    }
  }
  // git's own approve and reject reach the helper the same way.
  for (const char* verb : {"approve", "reject"}) {
    // The copy keeps the same stdin but runs git from the home directory.
    ProcessOptions gitOptions = options;
    gitOptions.cwd = home_.path();
    ProcessResult r = runProcess(
        {"/usr/bin/git", "-c", "credential.helper=dorv", "credential", verb}, gitOptions);
    EXPECT_EQ(r.exitCode, 0) << verb << ": " << r.err;
    EXPECT_EQ(r.err, "") << verb;
  }
  EXPECT_EQ(requestsTo("/").size(), before);
  // The record still yields the original password, not the "new" one sent to store.
  EXPECT_EQ(fillPassword("protocol=https\nhost=github.com"), "gh-pass");
  // Without an action: the usage, as an error.
  ProcessResult usage = runProcess({DORV_BINARY, "git-credential"}, options);
  // Only a missing action is an error: status 1 and the usage line on stderr.
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.err, "error: usage: dorv git-credential get|store|erase\n");
}

}  // namespace
}  // namespace dorv::testing
