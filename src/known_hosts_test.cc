// The known-hosts reader against OpenSSH's own: which lines ssh-keygen -F finds
// for a name, on one file with every kind of host field.
#include "known_hosts.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "ssh_key.h"
#include "ssh_wire.h"
#include "support/process.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

using testing::keyText;
using testing::opensslKey;

using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// The line numbers ssh-keygen -F prints for `name`.
std::vector<std::size_t> sshKeygenFinds(const std::string& file, const std::string& name) {
  testing::ProcessOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  testing::ProcessResult r = testing::runProcess({"ssh-keygen", "-F", name, "-f", file}, options);
  std::vector<std::size_t> lines;
  const std::regex found("found: line ([0-9]+)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), found), end; it != end; ++it) {
    lines.push_back(std::stoul((*it)[1]));
  }
  return lines;
}

class KnownHostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hashed lines as ssh-keygen -H writes them.
    const std::string hashed = dir_ / "hashed";
    writeTextFile(hashed, "hashed.example " + keyText(a_) + "\n[hashed.example]:2200 " +
                              keyText(revoked_) + "\n");
    ASSERT_EQ(testing::sshKeygen({"-H", "-f", hashed}), 0);
    const std::string hashedText = readTextFile(hashed);
    const auto newline = hashedText.find('\n');
    text_ =
        "# a comment\n"
        "example.com,192.0.2.1 " +
        keyText(a_) +
        "\n"
        "*.example.org,!bad.example.org " +
        keyText(a_) +
        "\n"
        "[git.example.net]:2222 " +
        keyText(b_) + " a comment\n" + "host?.test " + keyText(b_) + "\n" +
        hashedText.substr(0, newline + 1) + "@revoked revoked.example " + keyText(revoked_) +
        "\n"
        "@cert-authority *.ca.example " +
        keyText(a_) +
        "\n"
        "UPPER.Example\t" +
        keyText(b_) +
        "\n"
        "not a key line\n"
        "\n" +
        hashedText.substr(newline + 1) + "!only.negated " + keyText(a_) + "\n";
    file_ = dir_ / "known_hosts";
    writeTextFile(file_, text_);
    known_.add(text_);
  }

  TempDir dir_;
  SshKey a_ = opensslKey("ED25519", nullptr);
  SshKey b_ = opensslKey("EC", "P-256");
  SshKey revoked_ = opensslKey("EC", "P-256");
  std::string text_, file_;
  KnownHosts known_;
};

TEST_F(KnownHostsFile, FindsTheLinesSshKeygenFinds) {
  for (const std::string name :
       {"example.com", "192.0.2.1", "www.example.org", "bad.example.org", "example.org",
        "[git.example.net]:2222", "git.example.net", "[git.example.net]:22", "hostx.test",
        "hostxy.test", "hashed.example", "[hashed.example]:2200", "[hashed.example]:2201",
        "revoked.example", "a.ca.example", "upper.example", "only.negated", "nothing.example"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(known_.matchingLines(name), sshKeygenFinds(file_, name));
  }
  // Every kind of line is found by some name, so the table covers them all.
  EXPECT_EQ(sshKeygenFinds(file_, "hashed.example").size(), 1u);
  EXPECT_EQ(sshKeygenFinds(file_, "[hashed.example]:2200").size(), 1u);
}

TEST_F(KnownHostsFile, AKeyIsListedForANameOnlyByAPlainOrHashedLine) {
  const std::string a = a_.publicBlob(), b = b_.publicBlob(), revoked = revoked_.publicBlob();
  struct Case {
    std::string name;
    const std::string* key;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"example.com", &a, true},
      {"example.com", &b, false},            // another key for a known name
      {"EXAMPLE.com", &a, true},             // names compare without case
      {"www.example.org", &a, true},         // wildcard
      {"bad.example.org", &a, false},        // negated
      {"[git.example.net]:2222", &b, true},  // port form
      {"git.example.net", &b, false},        // the same host on port 22 is another name
      {"hashed.example", &a, true},
      {"[hashed.example]:2200", &revoked, false},  // revoked on every host
      {"revoked.example", &revoked, false},
      {"a.ca.example", &a, false},  // a CA key is not a host key
      {"upper.example", &b, true},  // patterns compare without case
      {"only.negated", &a, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_.lists(c.name, *c.key), c.listed);
  }
  EXPECT_TRUE(known_.knowsName("upper.example"));
  EXPECT_FALSE(known_.knowsName("a.ca.example"));
  EXPECT_FALSE(known_.knowsName("nothing.example"));
}

// Verdicts are remembered: asked again, through lists or one key's lines, the
// answers stay the same, hashed lines included; lines added later are seen.
TEST_F(KnownHostsFile, AnswersAskedAgainAreTheSameAndNewLinesCount) {
  const std::string a = a_.publicBlob(), b = b_.publicBlob();
  const KnownHosts::KeyLines linesOfA = known_.linesOf(a);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(known_.lists("hashed.example", a));
    EXPECT_TRUE(linesOfA.lists("HASHED.example"));
    EXPECT_TRUE(linesOfA.lists("www.example.org"));
    EXPECT_FALSE(linesOfA.lists("bad.example.org"));
    EXPECT_FALSE(linesOfA.lists("[hashed.example]:2200"));
    EXPECT_FALSE(known_.lists("hashed.example", b));
  }
  known_.add("hashed.example " + keyText(b_) + "\n@revoked * " + keyText(a_) + "\n");
  EXPECT_TRUE(known_.lists("hashed.example", b));
  EXPECT_FALSE(known_.lists("hashed.example", a));
  EXPECT_FALSE(known_.linesOf(a).lists("example.com"));
}

TEST(KnownHostsName, IsTheHostOrTheBracketedHostAndPort) {
  EXPECT_EQ(knownHostsName("Example.COM", ""), "example.com");
  EXPECT_EQ(knownHostsName("example.com", "22"), "example.com");
  EXPECT_EQ(knownHostsName("example.com", "2222"), "[example.com]:2222");
}

TEST(KnownHostsFiles, AreReadAgainOnlyWhenOneChanges) {
  TempDir dir;
  const std::string path = dir / "known_hosts";
  KnownHostsFiles files({path, dir / "absent"});
  const SshKey key = opensslKey("ED25519", nullptr);
  const auto empty = files.current();
  EXPECT_FALSE(empty->lists("a.example", key.publicBlob()));
  EXPECT_EQ(files.current(), empty);  // nothing changed: the same snapshot

  writeTextFile(path, "a.example " + keyText(key) + "\n");
  const auto one = files.current();
  EXPECT_NE(one, empty);
  EXPECT_TRUE(one->lists("a.example", key.publicBlob()));
  EXPECT_EQ(files.current(), one);

  // Replaced by a file of the same size: a new inode.
  const std::string other = dir / "other";
  writeTextFile(other, "b.example " + keyText(key) + "\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  const auto two = files.current();
  EXPECT_FALSE(two->lists("a.example", key.publicBlob()));
  EXPECT_TRUE(two->lists("b.example", key.publicBlob()));
}

// A file over the limit may hold a revocation of a key that another file
// lists: it fails closed for every key, not only its own.
TEST(KnownHostsFiles, AFileThatCannotBeReadWholeTrustsNoKey) {
  TempDir dir;
  const std::string listing = dir / "known_hosts", revoking = dir / "known_hosts2";
  const SshKey key = opensslKey("ED25519", nullptr);
  writeTextFile(listing, "a.example " + keyText(key) + "\n");
  std::string text = "@revoked * " + keyText(key) + "\n";
  text.resize(kMaxKnownHostsBytes + 1, '#');
  writeTextFile(revoking, text);
  KnownHostsFiles files({listing, revoking, dir / "absent"});
  const auto known = files.current();
  EXPECT_FALSE(known->lists("a.example", key.publicBlob()));
  EXPECT_EQ(known->unreadable(), "known-hosts file " + revoking + " could not be read whole (" +
                                     revoking + ": larger than " +
                                     std::to_string(kMaxKnownHostsBytes) +
                                     " bytes), so no host key is trusted");
  // Readable again (the revocation kept): still not listed, now for its line.
  writeTextFile(revoking, "@revoked * " + keyText(key) + "\n");
  EXPECT_TRUE(files.current()->unreadable().empty());
  EXPECT_FALSE(files.current()->lists("a.example", key.publicBlob()));
  writeTextFile(revoking, "");
  EXPECT_TRUE(files.current()->lists("a.example", key.publicBlob()));
}

}  // namespace
}  // namespace dorv
