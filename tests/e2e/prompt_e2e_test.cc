// Prompts fed from a pipe, observed through what reaches the vault.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

class Prompts : public DorvE2E {
 protected:
  // The login form the vault received.
  std::string loginBody() {
    auto requests = requestsTo("/api/auth/login");
    return requests.empty() ? "<none>" : requests.back().body;
  }
};

TEST_F(Prompts, AnswersLoseTrailingLineEndsButKeepSpaces) {
  const struct {
    std::string input;
    std::string body;
  } cases[] = {
      {"alice\r\npw\r\n", "password=pw&username=alice"},
      {"alice\r\r\npw\n", "password=pw&username=alice"},
      {"  alice \t\npw \n", "password=pw+&username=++alice+%09"},
      {"alice\npw", "password=pw&username=alice"},  // no final line feed
      {"alice\n", "password=&username=alice"},      // input ends before the password
  };
  for (const auto& c : cases) {
    vault_->clearRequests();
    ProcessResult r = dorv({"login"}, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(loginBody(), c.body) << c.input;
    EXPECT_EQ(r.err,
              "Username: Account password: \nerror: login failed: invalid username or password\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Prompts, ALongAnswerComesBackWhole) {
  const std::string name(10000, 'n');
  dorv({"login"}, name + "\npw\n");
  EXPECT_EQ(loginBody(), "password=pw&username=" + name);
}

TEST_F(Prompts, EmptyInputGivesEmptyAnswersAndStillClosesPasswordLines) {
  ProcessResult r = dorv({"register"}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "Username: Account password: \nMaster password: \nConfirm master password: \n"
            "Generating keys…\nerror: registration failed: username and password are required\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Prompts, TwoAnswersInOneReadAreReturnedByTwoPrompts) {
  ProcessResult r = dorv({"register"}, "bob\nacct\nm1\nm2\n");
  EXPECT_EQ(r.err,
            "Username: Account password: \nMaster password: \nConfirm master password: \n"
            "error: master passwords do not match\n");
  EXPECT_TRUE(vault_->requests().empty());
}

// A signal at the password prompt, on a real (pseudo) terminal: echo comes
// back, and the signal still ends the process.
TEST_F(Prompts, ASignalAtThePasswordPromptRestoresEcho) {
  for (const std::string signal : {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"}) {
    ProcessOptions options;
    options.env = env_;
    ProcessResult r = runProcess(
        {"python3", std::string(DORV_SOURCE_DIR) + "/tests/e2e/scripts/signal_at_password.py",
         DORV_BINARY, signal},
        options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "True True " + signal + "\n");
  }
}

}  // namespace
}  // namespace dorv::testing
