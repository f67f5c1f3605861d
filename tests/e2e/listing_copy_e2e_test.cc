// The sealed listing copy kept for the commands scripts call: filled by each
// of them, used when young enough or when the vault cannot be reached,
// refused when damaged, foreign or not a plain file, dropped by logout.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "listing_copy.h"
#include "session.h"

namespace dorv::testing {
namespace {

// Distinctive markers, so the scan of every file under home cannot match them by chance.
constexpr const char* kTitle = "Title-Zq9";
constexpr const char* kPassword = "pw-Zq9-secret";
constexpr const char* kRecordUser = "web-user-Zq9";
// Start of the one-line fallback warning; the rest of the line gives the copy's age.
constexpr const char* kWarningStart = "dorv: the vault is unreachable; using the listing fetched ";

// Each test starts with alice and one login record carrying a username, password, TOTP secret and
// URL.
class ListingCopyE2E : public DorvE2E {
 protected:
  void SetUp() override {
    DorvE2E::SetUp();
    registerUser("alice");
    addRecord("login", kTitle,
              std::string(R"({"username":")") + kRecordUser + R"(","password":")" + kPassword +
                  R"(","totp":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"})",
              "https://zq9.example");
  }

  // The default location under HOME; XDG_CACHE_HOME moves it, as XdgCacheHomeIsHonoured checks.
  std::string cacheDir() const { return home_ / ".cache/dorv"; }
  std::string copyFile() const { return cacheDir() + "/listing"; }
  // lstat does not follow links, so a symbolic link counts as existing even when it is dangling.
  bool copyExists() const {
    struct stat st {};
    return ::lstat(copyFile().c_str(), &st) == 0;
  }

  // Options go between "read" and the field name, for example read --max-age 60 password
  // Title-Zq9.
  ProcessResult readPassword(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"read"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"password", kTitle});
    return dorv(args);
  }

  // One online read with the vault up writes the copy; stderr must stay empty.
  void fill() {
    ProcessResult r = readPassword();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.err, "");
    ASSERT_TRUE(copyExists());
  }

  // A failed derivation is recorded and an empty secret returned, so the caller's openListingCopy
  // fails instead of the test crashing.
  SecureBytes secret() {
    Result<SecureBytes> s = accountSecret(readConfig());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : SecureBytes();
  }

  // Rewrites the copy as if fetched `ageSeconds` ago from `server` for `user`.
  void rewriteCopy(std::int64_t ageSeconds, const std::string& server = "",
                   const std::string& user = "") {
    const Config config = readConfig();
    Result<ListingCopy> copy = openListingCopy(readTextFile(copyFile()), secret());
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    Result<std::string> file =
        sealListingCopy(now - ageSeconds, server.empty() ? config.Server : server,
                        user.empty() ? config.Username : user, copy->records, secret());
    ASSERT_TRUE(file.ok());
    writeTextFile(copyFile(), *file);
  }
};

// Accepts each connection on loopback, reads the request and closes the
// connection without a word of answer.
class ClosingServer {
 public:
  // Binds port 0 on loopback and learns the chosen port through getsockname; a failure is
  // recorded, but the constructor goes on.
  ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "closing server: no socket";
    }
    port_ = ntohs(addr.sin_port);
    // Polls in 50 ms slices so stop_ is seen soon; waits up to 2 s for request bytes, reads once
    // and closes without writing, so the client sees the connection end with no answer.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        pollfd in{c, POLLIN, 0};
        char buf[4096];
        if (::poll(&in, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        ::close(c);
        ++connections_;
      }
    });
  }
  // Joins the thread before closing the listening socket, so the loop never polls a closed
  // descriptor.
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Accepts only a single line that starts with kWarningStart. With no `age`, the line must end in "
// s ago"; otherwise it must end in exactly `age`, for example "3 min ago".
bool isFallbackWarning(const std::string& err, const std::string& age = "") {
  if (err.rfind(kWarningStart, 0) != 0 || err.find('\n') != err.size() - 1) return false;
  const std::string rest = err.substr(std::string(kWarningStart).size());
  return age.empty() ? rest.ends_with(" s ago\n") : rest == age + "\n";
}

// app.env maps PW to a dorv reference, so run must resolve it from the copy once the vault is
// stopped.
TEST_F(ListingCopyE2E, WithTheVaultDownScriptWordsAnswerFromTheCopyAndThePartsCommandsFail) {
  fill();
  writeTextFile(home_ / "app.env", std::string("PW=dorv://") + kTitle + "/password\n");
  vault_->stop();

  const struct {
    std::vector<std::string> args;
    std::string outHas;
  } fallBack[] = {
      {{"read", "password", kTitle}, std::string(kPassword) + "\n"},
      {{"read", "--json", kTitle}, kRecordUser},
      {{"run", "--env-file", "app.env", "--", "/bin/sh", "-c", "echo \"[$PW]\""},
       std::string("[") + kPassword + "]\n"},
      {{"code", kTitle}, ""},
      {{"list", "--json"}, kTitle},
  };
  for (const auto& c : fallBack) {
    ProcessResult r = dorv(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args.front() << ": " << r.err;
    EXPECT_TRUE(isFallbackWarning(r.err)) << c.args.front() << ": " << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << c.args.front() << ": " << r.out;
  }
  ProcessResult code = dorv({"code", kTitle});
  // Expected to be exactly seven bytes long.
  EXPECT_EQ(code.out.size(), 7u) << code.out;

  // The commands of the listing and records as they always were: no copy.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"view", kTitle},
                                               {"sync"},
                                               {"read", "--online", "password", kTitle},
                                               {"list", "--online", "--json"}}) {
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 1) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_EQ(r.err.rfind("error: GET " + readConfig().Server + "/api/credential/", 0), 0u)
        << args.front() << ": " << r.err;
    EXPECT_EQ(r.err.find("unreachable"), std::string::npos) << r.err;
  }
}

// An expiry date in the past, so login would be due; with the vault down, the copy is still used.
TEST_F(ListingCopyE2E, ADueTokenWithTheVaultDownStillFallsBack) {
  fill();
  Config due = readConfig();
  due.TokenExpiresAt = "2001-01-01T00:00:00Z";
  writeConfig(due);
  vault_->stop();
  ProcessResult r = readPassword();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPassword) + "\n");
  EXPECT_TRUE(isFallbackWarning(r.err)) << r.err;
}

// The config and the copy are moved to the closing server's URL, because a copy naming another
// server is refused, as ACopyNamingAnotherServerOrUserIsRefused shows.
TEST_F(ListingCopyE2E, AConnectionClosedWithoutAnAnswerFallsBack) {
  fill();
  ClosingServer closing;
  Config moved = readConfig();
  moved.Server = closing.url();
  writeConfig(moved);
  rewriteCopy(0, closing.url());
  ProcessResult r = readPassword();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPassword) + "\n");
  EXPECT_TRUE(isFallbackWarning(r.err)) << r.err;
  // At least one connection proves the request was attempted before the fallback.
  EXPECT_GE(closing.connections(), 1);
}

TEST_F(ListingCopyE2E, WithoutACopyAnUnreachableVaultIsTheError) {
  vault_->stop();
  ProcessResult r = readPassword();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("error: GET ", 0), 0u) << r.err;
}

// The cache directory is removed before each case; a case with `fills` set must leave a 0600 file
// in a 0700 directory that opens with alice's secret and names her server.
TEST_F(ListingCopyE2E, EveryWordThatFetchesFillsTheCopyAndTheOthersNever) {
  const struct {
    std::vector<std::string> args;
    bool fills;
  } cases[] = {
      {{"read", "password", kTitle}, true},
      {{"run", "--env", std::string("X=dorv://") + kTitle + "/password", "--", "/bin/true"}, true},
      {{"code", kTitle}, true},
      {{"list", "--json"}, true},
      {{"sync"}, true},
      {{"list"}, false},
      {{"view", kTitle}, false},
      {{"whoami"}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(cacheDir());
    ProcessResult r = dorv(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args.front() << ": " << r.err;
    EXPECT_EQ(copyExists(), c.fills) << c.args.front();
    if (!c.fills) continue;
    struct stat file {
    }, dir{};
    ASSERT_EQ(::stat(copyFile().c_str(), &file), 0);
    ASSERT_EQ(::stat(cacheDir().c_str(), &dir), 0);
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so those must be clear too.
    EXPECT_EQ(file.st_mode & 07777, 0600u) << c.args.front();
    EXPECT_EQ(dir.st_mode & 07777, 0700u) << c.args.front();
    Result<ListingCopy> copy = openListingCopy(readTextFile(copyFile()), secret());
    ASSERT_TRUE(copy.ok()) << c.args.front();
    ASSERT_EQ(copy->records.size(), 1u);
    EXPECT_EQ(copy->records[0].Title, kTitle);
    EXPECT_EQ(copy->username, "alice");
    EXPECT_EQ(copy->server, readConfig().Server);
  }
}

// A cache directory that already exists with mode 0755 is tightened to 0700 when the copy is
// written.
TEST_F(ListingCopyE2E, AnOpenCacheDirectoryIsClosedToOthers) {
  std::filesystem::create_directories(cacheDir());
  ASSERT_EQ(::chmod(cacheDir().c_str(), 0755), 0);
  fill();
  struct stat dir {};
  ASSERT_EQ(::stat(cacheDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

// The age limit can come from --max-age, from --max-age=, or from DORV_MAX_AGE; even with
// --online, a copy under the limit is used and no request is made.
TEST_F(ListingCopyE2E, AYoungEnoughCopyIsUsedWithoutAnyRequest) {
  fill();
  const struct {
    std::vector<std::string> options;
    std::string envAge;
  } cases[] = {
      {{"--max-age", "60"}, ""},
      {{"--max-age=60"}, ""},
      {{}, "60"},
      {{"--max-age", "60", "--online"}, ""},
  };
  for (const auto& c : cases) {
    vault_->clearRequests();
    // Set only for its own case and erased right after, so later cases never see it.
    if (!c.envAge.empty()) env_["DORV_MAX_AGE"] = c.envAge;
    ProcessResult r = readPassword(c.options);
    env_.erase("DORV_MAX_AGE");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kPassword) + "\n");
    EXPECT_EQ(r.err, "");
    // front() is evaluated only when the expectation fails, that is, when the list is not empty.
    EXPECT_TRUE(requestsTo("/").empty()) << requestsTo("/").front().target;
  }
  vault_->clearRequests();
  ProcessResult code = dorv({"code", "--max-age", "60", "--json", kTitle});
  EXPECT_EQ(code.exitCode, 0) << code.err;
  EXPECT_TRUE(requestsTo("/").empty());

  // A unit suffix and a negative value are refused, and the message names where the value came
  // from.
  ProcessResult bad = readPassword({"--max-age", "1m"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "error: --max-age: not a number of seconds: \"1m\"\n");
  env_["DORV_MAX_AGE"] = "-3";
  bad = readPassword();
  EXPECT_EQ(bad.err, "error: DORV_MAX_AGE: not a number of seconds: \"-3\"\n");
}

// Neither 3600 s nor 60 s counts as young under --max-age 60, and a timestamp 600 s in the future
// is never taken as young; each time the listing is fetched.
TEST_F(ListingCopyE2E, AnOlderOrFutureCopyIsNotUsedWhileTheVaultAnswers) {
  fill();
  for (const std::int64_t age : {std::int64_t{3600}, std::int64_t{60}, std::int64_t{-600}}) {
    rewriteCopy(age);
    vault_->clearRequests();
    ProcessResult r = readPassword({"--max-age", "60"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(requestsTo("/api/credential/").empty()) << age;
  }
  // The old copy is still what is used when the vault is down, its age told.
  rewriteCopy(3 * 60 + 5);
  vault_->stop();
  ProcessResult r = readPassword({"--max-age", "60"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(isFallbackWarning(r.err, "3 min ago")) << r.err;
}

// Walks every regular file under home after all three filling commands; none may hold a record's
// title, password, username or host in the clear.
TEST_F(ListingCopyE2E, NoFileUnderHomeHoldsARecordsTextsInTheClear) {
  fill();
  ASSERT_EQ(dorv({"sync"}).exitCode, 0);
  ASSERT_EQ(dorv({"list", "--json"}).exitCode, 0);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = readTextFile(entry.path());
    for (const char* secret : {kTitle, kPassword, kRecordUser, "zq9.example"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }
  // At least two files, the config and the copy, so the scan cannot pass on an empty home.
  EXPECT_GE(files, 2);  // config.json and the copy
}

// Flips bit 0x40 of the middle byte, enough to make the sealed file fail to open.
TEST_F(ListingCopyE2E, ADamagedCopyIsRemovedWithOneWarning) {
  fill();
  std::string file = readTextFile(copyFile());
  file[file.size() / 2] = static_cast<char>(file[file.size() / 2] ^ 0x40);
  writeTextFile(copyFile(), file);

  // The vault answers: one warning, and a sound copy in its place.
  ProcessResult r = readPassword({"--max-age", "600"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "dorv: the listing copy " + copyFile() +
                       " could not be opened (damaged, or sealed with another account's key); "
                       "it was removed\n");
  // After the fetch, a copy that opens stands in place of the damaged one.
  EXPECT_TRUE(openListingCopy(readTextFile(copyFile()), secret()).ok());

  // The vault is down: the damaged copy goes and the error is the vault's.
  writeTextFile(copyFile(), file);
  vault_->stop();
  r = readPassword();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" could not be opened "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: GET "), std::string::npos) << r.err;
  EXPECT_FALSE(copyExists());
}

// bob now owns the device, so alice's copy cannot be opened with his secret. It is written back
// each round because each run removes it, and stderr must not show alice's title.
TEST_F(ListingCopyE2E, AnotherAccountsOrServersCopyIsRefused) {
  fill();
  const std::string alicesCopy = readTextFile(copyFile());
  registerUser("bob");  // the same device, now bob's
  addRecord("login", "Bob's", R"({"password":"bob-pw"})");
  writeTextFile(copyFile(), alicesCopy);
  vault_->stop();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--json"}, {"read", "password", kTitle}}) {
    writeTextFile(copyFile(), alicesCopy);
    ProcessResult r = dorv(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(kTitle), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" could not be opened "), std::string::npos) << r.err;
    EXPECT_FALSE(copyExists());
  }
}

// A well-sealed copy naming another server or another user is removed with its own message; the
// vault still answers, so the listing is fetched.
TEST_F(ListingCopyE2E, ACopyNamingAnotherServerOrUserIsRefused) {
  fill();
  for (const auto& [server, user] :
       {std::pair<std::string, std::string>{"http://elsewhere:1", ""}, {"", "mallory"}}) {
    rewriteCopy(0, server, user);
    vault_->clearRequests();
    ProcessResult r = readPassword({"--max-age", "600"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "dorv: the listing copy " + copyFile() +
                         " belongs to another account or server; it was removed\n");
    EXPECT_FALSE(requestsTo("/api/credential/").empty());
  }
}

// The link is removed but its target is kept; a directory in its place is refused but not removed,
// so the two messages differ.
TEST_F(ListingCopyE2E, ALinkOrDirectoryInPlaceOfTheCopyIsRefused) {
  fill();
  const std::string elsewhere = home_ / "elsewhere";
  std::filesystem::rename(copyFile(), elsewhere);
  std::filesystem::create_symlink(elsewhere, copyFile());
  vault_->stop();
  ProcessResult r = readPassword();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("dorv: the listing copy " + copyFile() + " is a symbolic link; it was removed\n"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(copyExists());
  EXPECT_TRUE(std::filesystem::exists(elsewhere)) << "the link's target is left alone";

  std::filesystem::create_directory(copyFile());
  r = readPassword();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(" is not a regular file; it was not used\n"), std::string::npos) << r.err;
}

// With XDG_CACHE_HOME set, the copy is written under it instead of under ~/.cache.
TEST_F(ListingCopyE2E, XdgCacheHomeIsHonoured) {
  env_["XDG_CACHE_HOME"] = home_ / "xdg-cache";
  ProcessResult r = readPassword();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(copyExists()) << "written under ~/.cache despite XDG_CACHE_HOME";
  EXPECT_TRUE(std::filesystem::is_regular_file(home_ / "xdg-cache/dorv/listing"));
}

// git's helper: the copy answers when the vault is down, its options stand
// before or after the action, and erase (a refused password) drops it.
TEST_F(ListingCopyE2E, GitsCredentialHelperUsesTheCopyAndEraseDropsIt) {
  // The host in the request matches the record's URL. With the vault down, get answers from the
  // copy and warns; a young copy under --max-age, placed before or after the action, answers
  // without warning.
  fill();
  vault_->stop();
  const std::string request = "protocol=https\nhost=zq9.example\n\n";
  const std::string answer =
      std::string("username=") + kRecordUser + "\npassword=" + kPassword + "\n";
  ProcessResult down = dorv({"git-credential", "get"}, request);
  EXPECT_EQ(down.exitCode, 0);
  EXPECT_EQ(down.out, answer);
  EXPECT_TRUE(isFallbackWarning(down.err)) << down.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"git-credential", "get", "--max-age", "600"},
        {"git-credential", "--max-age", "600", "get"}}) {
    ProcessResult young = dorv(args, request);
    EXPECT_EQ(young.out, answer) << args[1];
    EXPECT_EQ(young.err, "") << args[1];
  }
  // A bad --max-age fails without printing credentials.
  ProcessResult bad = dorv({"git-credential", "get", "--max-age", "soon"}, request);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");

  // erase removes the copy, so a later get has nothing to answer from and reports an error.
  ProcessResult erase = dorv({"git-credential", "erase"}, request);
  EXPECT_EQ(erase.exitCode, 0) << erase.err;
  EXPECT_FALSE(copyExists());
  ProcessResult after = dorv({"git-credential", "get"}, request);
  EXPECT_EQ(after.out, "");
  EXPECT_NE(after.err, "");
}

TEST_F(ListingCopyE2E, LogoutRemovesTheCopy) {
  fill();
  ProcessResult r = dorv({"logout"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(copyExists());
}

// An error status and a malformed 200 body are answers, not an unreachable vault: the command
// fails, the copy is not used, and it stays byte-for-byte as it was.
TEST_F(ListingCopyE2E, AFailedListingKeepsTheOldCopyAndAnAnswerIsNoReasonToFallBack) {
  fill();
  const std::string before = readTextFile(copyFile());
  const struct {
    int status;
    std::string body;
    std::string error;
  } faults[] = {
      {500, R"({"error":"boom"})", "error: could not list credentials: boom\n"},
      {401, R"({"error":"unauthorized"})", "error: could not list credentials: unauthorized\n"},
      {200, "{", ""},
  };
  for (const auto& f : faults) {
    vault_->clearFaults();
    devvault::Fault fault;
    fault.method = "GET";
    fault.path = "/api/credential/";
    fault.status = f.status;
    fault.body = f.body;
    vault_->addFault(fault);
    ProcessResult r = readPassword();
    EXPECT_EQ(r.exitCode, 1) << f.status;
    EXPECT_EQ(r.out, "");
    // The malformed body has no fixed message, so for it only the exit code and the missing
    // fallback are checked.
    if (!f.error.empty()) {
      EXPECT_EQ(r.err, f.error);
    }
    EXPECT_EQ(r.err.find("unreachable"), std::string::npos) << r.err;
    EXPECT_EQ(readTextFile(copyFile()), before) << f.status;
  }
}

// sync reports how many records it fetched, refuses extra arguments, and with the vault down fails
// outright while keeping the copy an earlier sync wrote.
TEST_F(ListingCopyE2E, SyncCountsTheRecordsAndNeverFallsBack) {
  addRecord("note", "Second", R"({"notes":"x"})");
  ProcessResult r = dorv({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Synced 2 records.\n");
  EXPECT_EQ(dorv({"sync", "extra"}).err, "error: usage: dorv sync\n");
  vault_->stop();
  r = dorv({"sync"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("unreachable"), std::string::npos) << r.err;
  EXPECT_TRUE(copyExists());
}

}  // namespace
}  // namespace dorv::testing
