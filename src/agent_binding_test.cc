// Session bindings and the host rule for vault keys, on in-memory keys and a
// known-hosts text: which bindings are taken, which requests are logins, and
// where each kind of key signs and shows.
#include "agent_binding.h"

#include <gtest/gtest.h>

#include "host_key.h"
#include "ssh_key.h"
#include "ssh_wire.h"
#include "support/ssh_keys.h"

namespace dorv {
namespace {

using testing::keyText;
using testing::opensslKey;

// The data an OpenSSH client asks an agent to sign for a publickey login.
std::string userauth(const std::string& sessionId, const SshKey& key,
                     const std::string& hostKey = "", const std::string& user = "alice",
                     const std::string& service = "ssh-connection", std::uint8_t follows = 1) {
  // Fields follow readUserauthRequest's order. The defaults give a well-formed plain publickey
  // login from alice, and each parameter lets a case spoil one field.
  WireWriter w;
  w.string(sessionId);
  // 50 is SSH_MSG_USERAUTH_REQUEST, the message type readUserauthRequest requires.
  w.byte(50);
  w.string(user);
  w.string(service);
  // Passing a host key switches to the hostbound method, and the key is then appended at the end.
  w.string(hostKey.empty() ? "publickey" : "publickey-hostbound-v00@openssh.com");
  w.byte(follows);
  // The algorithm is the key's own type name, which algorithmFitsKey accepts by plain equality.
  w.string(key.typeName());
  w.string(key.publicBlob());
  if (!hostKey.empty()) w.string(hostKey);
  return w.take();
}

// Data in the shape of an SSHSIG signing request, led by the raw "SSHSIG" magic and no length
// prefix. readUserauthRequest never takes it as a login, so it stands for any non-login signature.
std::string sshsig() {
  WireWriter w;
  w.raw("SSHSIG");
  w.string("git");
  w.string("");
  w.string("sha512");
  w.string(std::string(64, 'h'));
  return w.take();
}

class Bindings : public ::testing::Test {
 protected:
  // host-a is listed under its bracketed port form and host-b by its bare name. unknownHost_ is in
  // no line, which drives the unknown-host and not-listed cases.
  void SetUp() override {
    auto known = std::make_shared<KnownHosts>();
    known->add("[host-a]:2222 " + keyText(hostA_) + "\nhost-b " + keyText(hostB_) + "\n");
    known_ = known;
  }

  // Binds `bindings` to `host` for session `sid`, with the host's own signature.
  Status bind(SessionBindings& bindings, const SshKey& host, const std::string& sid,
              bool forwarded) {
    // The host signs the session identifier itself, which bind then verifies against the blob. The
    // same known_ snapshot is handed to every binding.
    Result<std::string> signature = host.sign(sid, 0);
    EXPECT_TRUE(signature.ok());
    return bindings.bind(host.publicBlob(), sid, *signature, forwarded, known_);
  }

  // Every key is generated fresh for each test, so the fingerprints appear only through
  // hostKeyFingerprint and never as fixed text.
  SshKey hostA_ = opensslKey("ED25519", nullptr);
  SshKey hostB_ = opensslKey("EC", "P-256");
  SshKey unknownHost_ = opensslKey("ED25519", nullptr);
  SshKey user_ = opensslKey("ED25519", nullptr);
  std::shared_ptr<const KnownHosts> known_;
  const std::string sidA_ = std::string(32, 'a'), sidB_ = std::string(32, 'b');
  // A KeyUse is the vault flag, a title and the host names. forA_ and forB_ are vault keys of one
  // host each, and added_ stands for a key a client added.
  const KeyUse forA_{true, "box a", {"[host-a]:2222"}};
  const KeyUse forB_{true, "box b", {"host-b"}};
  const KeyUse added_{false, "", {}};
};

TEST_F(Bindings, AreVerifiedChainedThroughForwardingAndEndedByAnAuthentication) {
  SessionBindings chain;
  // Forwarded to A, then authenticating to B: a two-hop chain whose last binding is for
  // authentication.
  EXPECT_TRUE(bind(chain, hostA_, sidA_, true).ok());
  EXPECT_TRUE(bind(chain, hostB_, sidB_, false).ok());
  ASSERT_EQ(chain.chain().size(), 2u);
  EXPECT_TRUE(chain.chain()[0].forwarded);
  EXPECT_FALSE(chain.chain()[1].forwarded);
  EXPECT_FALSE(chain.refused());
  // Nothing after an authentication binding.
  Status after = bind(chain, hostA_, std::string(32, 'c'), true);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(),
            "session binding refused: the connection is already bound for authentication");
  // The refused attempt also marks the chain, although two good bindings stand before it.
  EXPECT_TRUE(chain.refused());

  struct Case {
    const char* name;
    std::function<Status(SessionBindings&)> steps;
  };
  // Each refusal runs on a fresh SessionBindings and must fail with the common prefix and mark the
  // connection.
  const std::vector<Case> refusals = {
      {"a duplicate session identifier",
       [&](SessionBindings& b) {
         (void)bind(b, hostA_, sidA_, true);
         // The first binding succeeds. The second reuses its identifier with another host and is
         // refused by the duplicate scan.
         return bind(b, hostB_, sidA_, true);
       }},
      {"a signature over another identifier",
       [&](SessionBindings& b) {
         Result<std::string> other = hostA_.sign(sidB_, 0);
         // A valid signature by the right host, but over sidB_, presented for sidA_.
         return b.bind(hostA_.publicBlob(), sidA_, *other, false, known_);
       }},
      {"a signature by another host key",
       [&](SessionBindings& b) {
         Result<std::string> other = hostB_.sign(sidA_, 0);
         return b.bind(hostA_.publicBlob(), sidA_, *other, false, known_);
       }},
      {"an empty identifier", [&](SessionBindings& b) { return bind(b, hostA_, "", false); }},
      {"an identifier over the limit",
       [&](SessionBindings& b) {
         // 129 bytes, one over kMaxSessionIdBytes.
         return bind(b, hostA_, std::string(kMaxSessionIdBytes + 1, 'x'), false);
       }},
      {"one binding over the limit",
       [&](SessionBindings& b) {
         // Sixteen forwarded bindings with distinct identifiers ("…0" to "…15") fill the chain, so
         // the seventeenth hits the limit. An early failure returns an error without the prefix,
         // which then fails the prefix check.
         for (std::size_t i = 0; i < kMaxSessionBindings; ++i) {
           if (!bind(b, hostA_, sidA_ + std::to_string(i), true)) return Status(Error("early"));
         }
         return bind(b, hostA_, sidB_, false);
       }},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    SessionBindings b;
    Status s = c.steps(b);
    ASSERT_FALSE(s.ok());
    // rfind at position 0 returns 0 only when the message begins with the prefix.
    EXPECT_EQ(s.error().message().rfind("session binding refused: ", 0), 0u) << s.error().message();
    EXPECT_TRUE(b.refused());
    // A marked connection takes nothing more, a good binding included.
    EXPECT_FALSE(bind(b, hostB_, std::string(32, 'z'), false).ok());
  }
}

TEST_F(Bindings, OnlyWellFormedLoginsForTheSigningKeyAreUserauthRequests) {
  // An RSA key, so the SHA-2 algorithm names can be tried against an "ssh-rsa" blob.
  const SshKey rsa = opensslKey("RSA", nullptr, 2048);
  auto rsaRequest = [&](const std::string& algorithm) {
    WireWriter w;
    w.string(sidA_);
    w.byte(50);
    w.string("bob");
    w.string("ssh-connection");
    w.string("publickey");
    w.byte(1);
    w.string(algorithm);
    w.string(rsa.publicBlob());
    return w.take();
  };
  struct Case {
    const char* name;
    std::string data;
    std::string blob;
    bool login;
  };
  const std::vector<Case> cases = {
      {"publickey", userauth(sidA_, user_), user_.publicBlob(), true},
      {"hostbound", userauth(sidA_, user_, hostA_.publicBlob()), user_.publicBlob(), true},
      {"rsa-sha2-512 for an RSA key", rsaRequest("rsa-sha2-512"), rsa.publicBlob(), true},
      {"an algorithm of another type", rsaRequest("ssh-ed25519"), rsa.publicBlob(), false},
      {"another key than the signing one", userauth(sidA_, user_), hostA_.publicBlob(), false},
      {"another service", userauth(sidA_, user_, "", "alice", "ssh-userauth"), user_.publicBlob(),
       false},
      {"no signature follows", userauth(sidA_, user_, "", "alice", "ssh-connection", 0),
       user_.publicBlob(), false},
      {"an empty session identifier", userauth("", user_), user_.publicBlob(), false},
      {"bytes after the request", userauth(sidA_, user_) + "x", user_.publicBlob(), false},
      {"cut short", userauth(sidA_, user_).substr(0, 60), user_.publicBlob(), false},
      {"an SSHSIG request", sshsig(), user_.publicBlob(), false},
  };
  // Each row passes or fails only on whether the data counts as a login with the given blob. The
  // hostbound parse below then checks what is carried out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = readUserauthRequest(c.data, c.blob);
    EXPECT_EQ(request.has_value(), c.login);
  }
  // A non-default user shows that the user name is copied from the request rather than assumed.
  const auto hostbound =
      readUserauthRequest(userauth(sidA_, user_, hostA_.publicBlob(), "carol"), user_.publicBlob());
  ASSERT_TRUE(hostbound);
  EXPECT_EQ(hostbound->user, "carol");
  EXPECT_EQ(hostbound->sessionId, sidA_);
  EXPECT_EQ(hostbound->hostKey, hostA_.publicBlob());
}

TEST_F(Bindings, AVaultKeySignsOnlyLoginsToItsOwnListedHost) {
  // Every case signs with user_, so only the bindings, the KeyUse and the data vary.
  const std::string blob = user_.publicBlob();
  struct Case {
    const char* name;
    std::function<void(SessionBindings&)> setUp;
    KeyUse use;
    std::string data;
    bool allowed;
    std::string where;  // or the reason, when refused
  };
  // Captures the host by reference, since it is a fixture member that outlives the case, and the
  // identifier by value.
  auto authTo = [&](const SshKey& host, const std::string& sid) {
    return [&, sid](SessionBindings& b) { ASSERT_TRUE(bind(b, host, sid, false).ok()); };
  };
  // Leaves the connection unbound, so judgeSignature takes its local-agent branch.
  auto unbound = [](SessionBindings&) {};
  auto forwardedThenAuthToA = [&](SessionBindings& b) {
    ASSERT_TRUE(bind(b, hostB_, sidB_, true).ok());
    ASSERT_TRUE(bind(b, hostA_, sidA_, false).ok());
  };
  // When a case is refused, its last field holds the expected reason instead of "where". A vault
  // key bound to host-b gets the not-listed reason because host-b's key is not in the
  // [host-a]:2222 line.
  const std::vector<Case> cases = {
      {"unbound: any data, locally", unbound, forA_, sshsig(), true, ""},
      {"a login to its host", authTo(hostA_, sidA_), forA_, userauth(sidA_, user_), true,
       "alice@[host-a]:2222"},
      {"a login to another listed host", authTo(hostB_, sidA_), forA_, userauth(sidA_, user_),
       false,
       "host key " + hostKeyFingerprint(hostB_.publicBlob()) +
           " is not listed in known_hosts for [host-a]:2222"},
      {"a login to an unknown host", authTo(unknownHost_, sidA_), forA_, userauth(sidA_, user_),
       false,
       "host key " + hostKeyFingerprint(unknownHost_.publicBlob()) +
           " is not listed in known_hosts for [host-a]:2222"},
      {"a record naming no host", authTo(hostA_, sidA_), KeyUse{true, "none", {}},
       userauth(sidA_, user_), false, "its record names no host"},
      {"another session identifier", authTo(hostA_, sidA_), forA_, userauth(sidB_, user_), false,
       "the session identifier is not the connection's last binding"},
      {"an SSHSIG on a bound connection", authTo(hostA_, sidA_), forA_, sshsig(), false,
       "only logins are signed on a bound connection"},
      {"a hostbound login naming another host key", authTo(hostA_, sidA_), forA_,
       userauth(sidA_, user_, hostB_.publicBlob()), false,
       "the request names another host key than the binding"},
      {"a login at a forwarding hop",
       [&](SessionBindings& b) { ASSERT_TRUE(bind(b, hostA_, sidA_, true).ok()); }, forA_,
       userauth(sidA_, user_, hostA_.publicBlob()), false,
       "the connection is bound for forwarding, not for a login"},
      {"forwarded, then a hostbound login to its host", forwardedThenAuthToA, forA_,
       userauth(sidA_, user_, hostA_.publicBlob()), true, "alice@[host-a]:2222"},
      {"forwarded, then a login that names no host key", forwardedThenAuthToA, forA_,
       userauth(sidA_, user_), false, "a login through a forwarded agent must name its host key"},
      {"a key added by a client, to any host", authTo(unknownHost_, sidA_), added_,
       userauth(sidA_, user_), true, "alice@" + hostKeyFingerprint(unknownHost_.publicBlob())},
      {"a key added by a client, an SSHSIG on a bound connection", authTo(hostA_, sidA_), added_,
       sshsig(), true, hostKeyFingerprint(hostA_.publicBlob())},
  };
  // Each case starts from a new SessionBindings, so no refusal or chain carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBindings bindings;
    c.setUp(bindings);
    const SignVerdict verdict = judgeSignature(bindings, c.use, blob, c.data);
    EXPECT_EQ(verdict.allowed, c.allowed);
    // Compares "where" for an allowed signature and the reason for a refused one. This also covers
    // an added key, whose "where" falls back to the fingerprint form.
    EXPECT_EQ(c.allowed ? verdict.where : verdict.reason, c.where);
  }
}

TEST_F(Bindings, ARefusedBindingStopsVaultKeysOnlyForGood) {
  SessionBindings bindings;
  // A refusal with no binding leaves bound() false and refused() true. This is the case
  // judgeSignature's unbound branch and ShownKeys' first test handle.
  EXPECT_FALSE(bindings.refuse("malformed request").ok());
  EXPECT_FALSE(judgeSignature(bindings, forA_, user_.publicBlob(), sshsig()).allowed);
  EXPECT_TRUE(judgeSignature(bindings, added_, user_.publicBlob(), sshsig()).allowed);
  EXPECT_FALSE(shownOnConnection(bindings, forA_));
  EXPECT_TRUE(shownOnConnection(bindings, added_));
}

TEST_F(Bindings, AConnectionListsTheKeysThatCouldSignThere) {
  struct Case {
    const char* name;
    std::function<void(SessionBindings&)> setUp;
    bool showsA, showsB;
    bool showsBoth;    // a vault key of "elsewhere" and host B
    bool showsNoHost;  // a vault key whose record names no host
  };
  // One host of forBoth has no known-hosts line. The forwarding rule shows it past any hop, and a
  // login to host-b shows it through its second host.
  const KeyUse forBoth{true, "both", {"elsewhere", "host-b"}};
  const KeyUse noHost{true, "loose", {}};
  // The expected columns follow ShownKeys. A login shows vault keys whose hosts list the bound
  // key. A forwarding hop shows keys with a host it does not serve. noHost is shown only while
  // unbound.
  const std::vector<Case> cases = {
      {"unbound", [](SessionBindings&) {}, true, true, true, true},
      // A login is offered only the keys that may sign it.
      {"authenticating to A",
       [&](SessionBindings& b) { ASSERT_TRUE(bind(b, hostA_, sidA_, false).ok()); }, true, false,
       false, false},
      {"authenticating to a host no known-hosts line holds",
       [&](SessionBindings& b) { ASSERT_TRUE(bind(b, unknownHost_, sidA_, false).ok()); }, false,
       false, false, false},
      {"forwarded to A: only keys usable beyond A",
       [&](SessionBindings& b) { ASSERT_TRUE(bind(b, hostA_, sidA_, true).ok()); }, false, true,
       true, false},
      {"forwarded to A, authenticating to B",
       [&](SessionBindings& b) {
         ASSERT_TRUE(bind(b, hostA_, sidA_, true).ok());
         ASSERT_TRUE(bind(b, hostB_, sidB_, false).ok());
       },
       false, true, true, false},
      {"forwarded to B",
       [&](SessionBindings& b) { ASSERT_TRUE(bind(b, hostB_, sidB_, true).ok()); }, true, false,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBindings bindings;
    c.setUp(bindings);
    // One ShownKeys answers every key below. shownOnConnection is asked once for forB_ to check
    // that it agrees.
    const ShownKeys shown(bindings);
    EXPECT_EQ(shown.shown(forA_), c.showsA);
    EXPECT_EQ(shown.shown(forB_), c.showsB);
    EXPECT_EQ(shownOnConnection(bindings, forB_), c.showsB);
    // A key of several hosts is shown for a login to any of them.
    EXPECT_EQ(shown.shown(forBoth), c.showsBoth);
    EXPECT_EQ(shown.shown(noHost), c.showsNoHost);
    // Keys added by clients are listed under every rule.
    EXPECT_TRUE(shown.shown(added_));
    // Whatever is listed for a login is what may sign it, and the reverse.
    if (bindings.bound() && !bindings.chain().back().forwarded) {
      for (const KeyUse* use : {&forA_, &forB_, &forBoth, &noHost}) {
        const std::string& hostKey = bindings.chain().back().hostKey;
        const std::string data = userauth(bindings.chain().back().sessionId, user_, hostKey);
        EXPECT_EQ(judgeSignature(bindings, *use, user_.publicBlob(), data).allowed,
                  shown.shown(*use))
            << use->title;
      }
    }
  }
}

}  // namespace
}  // namespace dorv
