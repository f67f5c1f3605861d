// dorv run: a program started with vault values in its environment, dorv
// itself replaced by it.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

// Every test starts with alice registered and three records: DB with a numeric port, an API token
// whose value ends with a line feed, and a title holding a slash and a percent sign that a
// reference has to percent-encode.
class Run : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
    addRecord("login", "DB", R"({"password":"pw-db","username":"db-user","port":5432})");
    addRecord("api", "API key", nlohmann::json{{"token", "tok\n"}}.dump());
    addRecord("login", "a/b 100%", R"({"password":"slash"})");
  }

  // `dorv run args...` with extra variables in its environment.
  ProcessResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extraEnv = {}) {
    // The child's environment is env_ with extraEnv laid over it, and the working directory is
    // home_, so relative --env-file paths resolve there.
    std::vector<std::string> argv = {DORV_BINARY, "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = env_;
    for (const auto& [k, v] : extraEnv) options.env[k] = v;
    options.cwd = home_.path();
    return runProcess(argv, options);
  }

  // Prints each named variable as "NAME=[value]" on its own line, or
  // "NAME unset".
  static std::vector<std::string> printVars(const std::vector<std::string>& names) {
    // ${NAME+x} expands to x only when NAME is set, even if empty, so an unset variable prints
    // "NAME unset"; the brackets make spaces and line feeds in a value visible, as in
    // "TOKEN=[tok\n]".
    std::string script;
    for (const std::string& n : names) {
      script += "if [ -n \"${" + n + "+x}\" ]; then printf '%s=[%s]\\n' " + n + " \"$" + n +
                "\"; else echo " + n + " unset; fi\n";
    }
    return {"/bin/sh", "-c", script};
  }
};

TEST_F(Run, EachSourceLaterOverEarlierAndValuesAsStored) {
  // The first file mixes a comment line, an export prefix, single and double quotes and an
  // unquoted plain value, so each of these line forms is parsed in one run.
  writeTextFile(home_ / "first.env",
                "# first file\n"
                "export FROM_FILE=dorv://db/username\n"
                "SLASH='dorv://a%2Fb 100%25/password'\n"
                "PLAIN=\"just text\"\n"
                "OVER_ENV=dorv://db/username\n"
                "OVER_FILE=dorv://db/username\n"
                "TO_PLAIN=not a reference\n");
  // This file comes after first.env on the command line, so its OVER_FILE reference to the port
  // replaces the earlier one, giving 5432.
  writeTextFile(home_ / "second.env", "OVER_FILE=dorv://db/port\n");
  // Both the two-word and the "=" spellings of --env and --env-file are used, and --env=OVER_ENV
  // comes last, so it wins over first.env.
  std::vector<std::string> args = {"--env-file",
                                   "first.env",
                                   "--env",
                                   "TOKEN=dorv://api/token",
                                   "--env-file=second.env",
                                   "--env=OVER_ENV=dorv://DB/id",
                                   "--"};
  const std::vector<std::string> names = {"INHERITED", "FROM_FILE", "SLASH",    "PLAIN",
                                          "OVER_ENV",  "OVER_FILE", "TO_PLAIN", "TOKEN",
                                          "KEEP",      "TITLE",     "HALF_REF"};
  const std::vector<std::string> command = printVars(names);
  args.insert(args.end(), command.begin(), command.end());
  // INHERITED shows a reference already in the environment being resolved, TO_PLAIN shows a file's
  // plain value replacing an inherited reference, TITLE uses a lowercase %2f, and HALF_REF has the
  // scheme mid-string and is expected to stay as text.
  ProcessResult r = run(args, {{"INHERITED", "dorv://db/password"},
                               {"TO_PLAIN", "dorv://db/password"},
                               {"KEEP", "unchanged"},
                               {"TITLE", "dorv://a%2fb 100%25/title"},
                               {"HALF_REF", "see dorv://db/password"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The id printed by read ends with a line feed, which is cut off before it goes into the
  // expected output.
  const std::string dbId = dorv({"read", "id", "db"}).out;
  EXPECT_EQ(r.out,
            "INHERITED=[pw-db]\n"
            "FROM_FILE=[db-user]\n"
            "SLASH=[slash]\n"
            "PLAIN=[just text]\n"
            "OVER_ENV=[" +
                dbId.substr(0, dbId.size() - 1) +
                "]\n"
                "OVER_FILE=[5432]\n"
                "TO_PLAIN=[not a reference]\n"
                "TOKEN=[tok\n]\n"  // its own line feed kept
                "KEEP=[unchanged]\n"
                "TITLE=[a/b 100%]\n"
                "HALF_REF=[see dorv://db/password]\n");
}

TEST_F(Run, OneListingForEveryReference) {
  const std::size_t before = requestsTo("/api/credential/").size();
  // Four references across three records are expected to cost a single listing request.
  ProcessResult r = run({"--env", "A=dorv://db/password", "--env", "B=dorv://db/username", "--env",
                         "C=dorv://api/token", "--env", "D=dorv://a%2Fb/password", "/bin/true"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(requestsTo("/api/credential/").size() - before, 1u);
  // Without a reference the vault is not asked at all, logged in or not.
  dorv({"logout"});
  // requestsTo("/") is counted before and after, so any request from the plain run would show up
  // as a difference.
  const std::size_t after = requestsTo("/").size();
  ProcessResult plain = run({"/bin/sh", "-c", "echo ran"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, "ran\n");
  EXPECT_EQ(requestsTo("/").size(), after);
}

TEST_F(Run, TheCommandReplacesDorvWithItsStatusAndSignals) {
  EXPECT_EQ(run({"--env", "A=dorv://db/password", "/bin/sh", "-c", "exit 7"}).exitCode, 7);
  // Ended by a signal: the test sees the signal, not a status dorv made up.
  ProcessResult killed =
      run({"--env", "A=dorv://db/password", "/bin/sh", "-c", "kill -TERM $$; sleep 5"});
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.err, "");
  // The command's parent is whoever started dorv: dorv itself is gone.
  ProcessResult parent = run({"--env", "A=dorv://db/password", "/bin/sh", "-c",
                              "cat /proc/$PPID/comm; readlink /proc/$$/exe"});
  ASSERT_EQ(parent.exitCode, 0) << parent.err;
  EXPECT_EQ(parent.out, readTextFile("/proc/self/comm") + "/usr/bin/dash\n");
  // Arguments go to the command as they are, options after its name included.
  ProcessResult args = run({"--", "/bin/echo", "--env", "X=dorv://db/password", "*"});
  EXPECT_EQ(args.out, "--env X=dorv://db/password *\n");
  // No descriptor of dorv's reaches the command.
  ProcessOptions options;
  options.env = env_;
  const std::string listFds = "ls /proc/$$/fd";
  // The same descriptor listing is taken from a shell the test starts directly, so any extra
  // descriptor left open by dorv would differ.
  EXPECT_EQ(run({"--env", "A=dorv://db/password", "/bin/sh", "-c", listFds}).out,
            runProcess({"/bin/sh", "-c", listFds}, options).out);
}

TEST_F(Run, EveryRefusalNamesTheVariableAndStartsNothing) {
  addRecord("login", "DB replica", R"({"password":"pw-replica"})");
  // The stored secret contains a NUL byte, which no environment value can carry.
  addRecord("note", "Nul", R"({"secret":"a\u0000b-secret"})");
  writeTextFile(home_ / "bad.env", "OK=1\nBROKEN LINE\n");
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"--env", "N=dorv://missing/password"},
       {},
       "error: N: no credential matching \"missing\"\n"},
      {{"--env", "N=dorv://db/password"},
       {},
       "error: N: 2 credentials match \"db\" — be more specific\n"},
      {{"--env", "N=dorv://db replica/nope"},
       {},
       "error: N: record \"DB replica\" has no field \"nope\"\n"},
      {{"--env", "N=dorv://db"},
       {},
       "error: N: malformed reference: no field (dorv://QUERY/FIELD)\n"},
      {{"--env", "1N=dorv://api/token"}, {}, "error: 1N: not a valid variable name\n"},
      {{"--env", "N=dorv://nul/secret"}, {}, "error: N: the value holds a NUL byte\n"},
      {{"--env", "N=plain"}, {}, "error: N: not a dorv:// reference\n"},
      {{"--env", "N"}, {}, "error: --env \"N\": expected NAME=REF\n"},
      {{"--env-file", "bad.env"}, {}, "error: bad.env: line 2: expected NAME=VALUE\n"},
      {{"--env-file", "absent.env"},
       {},
       "error: could not read env file \"absent.env\": open absent.env: no such file or "
       "directory\n"},
      // The first failure in order wins; a good reference before it changes nothing.
      {{"--env", "GOOD=dorv://api/token", "--env", "BAD=dorv://missing/x"},
       {},
       "error: BAD: no credential matching \"missing\"\n"},
      {{},
       {{"FROM_ENV", "dorv://missing/x"}},
       "error: FROM_ENV: no credential matching \"missing\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Each case runs touch on a file named started; the file's absence afterwards is what shows
    // the command never began.
    for (const char* word : {"--", "/usr/bin/touch", "started"}) args.push_back(word);
    ProcessResult r = run(args, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
    struct stat st;
    EXPECT_NE(stat((home_ / "started").c_str(), &st), 0) << "the command ran: " << c.err;
    // None of the stored secret values may appear in the error text, whatever the failure.
    for (const char* secret : {"pw-db", "pw-replica", "tok", "secret"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
  // Not logged in, and a vault that cannot be reached: the first reference's name.
  // (Without a listing copy: the one the runs above kept names the real vault.)
  std::filesystem::remove_all(home_ / ".cache");
  Config saved = readConfig();
  Config unreachable = saved;
  // Port 1 on the loopback address is used as a server that cannot be reached.
  unreachable.Server = "http://127.0.0.1:1";
  writeConfig(unreachable);
  ProcessResult away = run({"--env", "FIRST=dorv://db/password", "--env", "SECOND=dorv://api/token",
                            "/usr/bin/touch", "started"});
  EXPECT_EQ(away.exitCode, 1);
  EXPECT_TRUE(away.err.starts_with("error: FIRST: ")) << away.err;
  // One line in all: only the first reference's failure is reported, and SECOND gets no message.
  EXPECT_EQ(std::count(away.err.begin(), away.err.end(), '\n'), 1) << away.err;
  writeConfig(saved);
  // The real server is restored before logging out, so the next failure can only be the missing
  // session.
  dorv({"logout"});
  ProcessResult out = run({"--env", "FIRST=dorv://db/password", "/usr/bin/touch", "started"});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.err, "error: FIRST: not logged in — run `dorv login` first\n");
  struct stat st;
  EXPECT_NE(stat((home_ / "started").c_str(), &st), 0);
}

TEST_F(Run, ACommandNotFoundIs127AndOneThatCannotRunIs126) {
  // A missing command is expected to give 127 and a file that exists but cannot be executed 126.
  ProcessResult missing = run({"--env", "A=dorv://db/password", "no-such-command-here"});
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_EQ(missing.err,
            "error: could not run \"no-such-command-here\": no such file or directory\n");
  writeTextFile(home_ / "not-executable", "#!/bin/sh\necho ran\n");
  // Mode 0644 leaves the script without any execute bit.
  chmod((home_ / "not-executable").c_str(), 0644);
  ProcessResult denied = run({"./not-executable"});
  EXPECT_EQ(denied.exitCode, 126);
  EXPECT_EQ(denied.err, "error: could not run \"./not-executable\": permission denied\n");
  EXPECT_EQ(denied.out, "");
  // Usage errors.
  EXPECT_EQ(run({}).err,
            "error: usage: dorv run [--env NAME=REF]... [--env-file FILE]... [--] COMMAND "
            "[ARG...]\n");
  // --env with nothing after it is caught before the missing command.
  EXPECT_EQ(run({"--env"}).err, "error: --env needs a value\n");
  EXPECT_EQ(run({"-x", "cmd"}).err,
            "error: unknown option \"-x\" — put -- before a command that begins with -\n");
}

}  // namespace
}  // namespace dorv::testing
