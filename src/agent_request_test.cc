// One request at a time through the handler, without a socket.
#include "agent_request.h"

#include <ctime>

#include <gtest/gtest.h>

#include "agent_keyring.h"
#include "agent_protocol.h"
#include "host_key.h"
#include "known_hosts.h"
#include "ssh_key.h"
#include "ssh_wire.h"
#include "support/process.h"
#include "support/ssh_keys.h"
#include "text.h"

namespace dorv {
namespace {

using testing::keyText;
using testing::opensslKey;

std::string addRequest(const std::string& fields, const std::string& comment) {
  WireWriter w;
  w.byte(agentmsg::kAddIdentity);
  w.raw(fields);
  w.string(comment);
  return w.take();
}

// Two independent P-256 keys are spliced so the fields carry a's type, curve and scalar with b's
// point, and a 512-bit RSA key is tried beside them. Each must draw a failure byte, exactly one
// logged line and an empty keyring. The 17 in each expected line is the message number that
// Request::failure logs, which is the add-identity number addRequest writes.
TEST(AgentKeyCheck, KeysWhoseHalvesDisagreeOrWhoseSizeIsOutOfRangeAreRefused) {
  // An ECDSA key carrying another key's public point.
  const SshKey a = opensslKey("EC", "P-256", 0), b = opensslKey("EC", "P-256", 0);
  const std::string fieldsA = *a.agentAddFields(), fieldsB = *b.agentAddFields();
  // Both readers walk the fields in the order type, curve, point, then the scalar; the reader over
  // b stops once its point has been read.
  WireReader fa(fieldsA), fb(fieldsB);
  const auto type = fa.string(), curve = fa.string(), point = fa.string();
  (void)fb.string(), (void)fb.string();
  const auto foreignPoint = fb.string();
  const auto scalar = fa.string();  // d, as an mpint
  ASSERT_TRUE(type && curve && point && foreignPoint && scalar);
  // The spliced fields keep every part of a except the public point, so only the check that the
  // halves match can refuse them.
  WireWriter mixed;
  mixed.string(*type);
  mixed.string(*curve);
  mixed.string(*foreignPoint);
  mixed.string(*scalar);

  const struct {
    std::string fields, log;
  } cases[] = {
      {mixed.data(), "17: the private key does not match its public key"},
      {*opensslKey("RSA", nullptr, 512).agentAddFields(),
       "17: RSA key of 512 bits: RSA keys must have 1024 to 16384 bits"},
  };
  // Each case gets a fresh keyring, so an empty identities list shows that the refused add left
  // nothing behind.
  for (const auto& c : cases) {
    Keyring keyring;
    std::vector<std::string> log;
    const std::string reply = handleAgentRequest(
        keyring, addRequest(c.fields, "bad"), [&](int request, const std::string& cause) {
          log.push_back(std::to_string(request) + ": " + cause);
        });
    EXPECT_EQ(reply, std::string(1, static_cast<char>(agentmsg::kFailure)));
    EXPECT_EQ(log, std::vector<std::string>{c.log});
    EXPECT_TRUE(keyring.identities().empty());
  }
  // a's own fields are accepted, so the refusal above comes from the swapped point and not from
  // the encoding; a null log is fine here because Request::failure tests the log before calling
  // it.
  Keyring keyring;
  EXPECT_EQ(handleAgentRequest(keyring, addRequest(*a.agentAddFields(), "good"), nullptr),
            std::string(1, static_cast<char>(agentmsg::kSuccess)));
}

// With no first byte, handleAgentRequest fails before any Request is built and logs under number
// 0.
TEST(AgentRequest, AnEmptyMessageIsAFailure) {
  Keyring keyring;
  std::vector<std::string> log;
  EXPECT_EQ(handleAgentRequest(keyring, "",
                               [&](int request, const std::string& cause) {
                                 log.push_back(std::to_string(request) + ": " + cause);
                               }),
            std::string(1, static_cast<char>(agentmsg::kFailure)));
  EXPECT_EQ(log, std::vector<std::string>{"0: empty request"});
}

// tm_year counts from 1900 and tm_mon from zero, so these fields mean 2026-12-16. With tm_isdst
// -1, mktime decides daylight saving itself, so localtime_r in logStamp gives back the same fields
// in any time zone.
TEST(AgentLog, LinesCarryTheLocalTimeTheRequestAndTheCause) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  EXPECT_EQ(agentFailureLine(mktime(&tm), 13, "key not found"),
            "2026/12/16 09:05:07 agent 13: key not found\n");
}

// The handler on a connection that binds keys to hosts, with a known-hosts
// file listing host A for "[host-a]:2222".
class BoundRequests : public ::testing::Test {
 protected:
  // The known-hosts line uses the bracketed host-and-port form that the vault key's hosts list
  // matches. The title holds an ESC byte so that the log lines below must escape it. replaceAll
  // leaves that key as the only one held.
  void SetUp() override {
    testing::writeTextFile(dir_ / "known_hosts", "[host-a]:2222 " + hostA_.authorizedKeysLine());
    HeldKey vault{user_, "dorv:box a", KeyUse{true, "box \x1b a", {"[host-a]:2222"}}};
    ASSERT_TRUE(keyring_.replaceAll({vault}).ok());
    connection_.knownHosts = &files_;
    connection_.peer = "42 /usr/bin/ssh";
    connection_.log = [this](const std::string& line) { lines_.push_back(line); };
  }

  // Failures are collected as "number: cause"; passing a null bound takes the unbound paths of the
  // handler.
  std::string request(const std::string& message, BoundConnection* bound) {
    return handleAgentRequest(
        keyring_, message,
        [this](int number, const std::string& cause) {
          failures_.push_back(std::to_string(number) + ": " + cause);
        },
        bound);
  }
  // The body follows the name with no length of its own, because processSessionBind reads its
  // fields straight after the name and refuses anything left over.
  static std::string extension(const std::string& name, const std::string& body = "") {
    WireWriter w;
    w.byte(agentmsg::kExtension);
    w.string(name);
    w.raw(body);
    return w.take();
  }
  // Host key blob, session id, the host's signature over that id, then the forwarding flag;
  // processSessionBind refuses any flag above 1.
  std::string bindBody(const std::string& sid, const std::string& signature, bool forwarded) {
    WireWriter w;
    w.string(hostA_.publicBlob());
    w.string(sid);
    w.string(signature);
    w.byte(forwarded ? 1 : 0);
    return w.take();
  }
  std::string signRequest(const std::string& data) {
    WireWriter w;
    w.byte(agentmsg::kSignRequest);
    w.string(user_.publicBlob());
    w.string(data);
    w.u32(0);
    return w.take();
  }
  // A sign payload laid out as a login for user "bob\x07" under this session id, carrying the
  // user's key; the BEL byte comes back as "bob\\a" in the log lines.
  std::string login(const std::string& sid) {
    WireWriter w;
    w.string(sid);
    w.byte(50);
    w.string("bob\x07");
    w.string("ssh-connection");
    w.string("publickey");
    w.byte(1);
    w.string("ssh-ed25519");
    w.string(user_.publicBlob());
    return w.take();
  }
  // Skips the answer byte and returns only the key count of an identities answer.
  std::size_t listed(BoundConnection* bound) {
    const std::string reply =
        request(std::string(1, static_cast<char>(agentmsg::kRequestIdentities)), bound);
    WireReader in(reply);
    (void)in.byte();
    return *in.u32();
  }

  testing::TempDir dir_;
  KnownHostsFiles files_{{dir_ / "known_hosts"}};
  SshKey hostA_ = opensslKey("ED25519", nullptr, 0);
  SshKey user_ = opensslKey("ED25519", nullptr, 0);
  Keyring keyring_;
  BoundConnection connection_;
  std::vector<std::string> lines_, failures_;
  const std::string failure_ = std::string(1, static_cast<char>(agentmsg::kFailure));
  const std::string success_ = std::string(1, static_cast<char>(agentmsg::kSuccess));
  // All bindings in these tests use this one 32-byte session id, which the login payloads repeat.
  const std::string sid_ = std::string(32, 's');
};

// Without a BoundConnection, processExtension fails before it reads the name and logs nothing; the
// listing is unfiltered.
TEST_F(BoundRequests, WithoutTheOptionEveryExtensionFailsUnlogged) {
  Result<std::string> signature = hostA_.sign(sid_, 0);
  EXPECT_EQ(
      request(extension("session-bind@openssh.com", bindBody(sid_, *signature, false)), nullptr),
      failure_);
  EXPECT_EQ(request(extension("query"), nullptr), failure_);
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(listed(nullptr), 1u);
}

// query is answered only when nothing follows its name; any other name fails.
TEST_F(BoundRequests, QueryNamesTheBindingExtension) {
  WireWriter expected;
  expected.byte(agentmsg::kExtensionResponse);
  expected.string("query");
  expected.string("session-bind@openssh.com");
  EXPECT_EQ(request(extension("query"), &connection_), expected.data());
  EXPECT_EQ(request(extension("other@example.com"), &connection_), failure_);
}

// Before any binding, verdict.where is empty, so the sign is logged as local. After binding to A,
// the login is signed for user@host. A payload that is not a login is refused with the fingerprint
// alone as its where. Refusals come back as a plain failure byte, so failures_ stays empty.
TEST_F(BoundRequests, SignaturesAndRefusalsAreLoggedWithTitlePeerAndWhere) {
  // Unbound: signs anything, locally.
  EXPECT_NE(request(signRequest("anything"), &connection_), failure_);
  // Bound to host A for a login: a login to A is signed.
  Result<std::string> signature = hostA_.sign(sid_, 0);
  EXPECT_EQ(request(extension("session-bind@openssh.com", bindBody(sid_, *signature, false)),
                    &connection_),
            success_);
  EXPECT_NE(request(signRequest(login(sid_)), &connection_), failure_);
  EXPECT_EQ(request(signRequest("not a login"), &connection_), failure_);
  const std::string peer = " (peer 42 /usr/bin/ssh)";
  // bound.log gets lines without a date; the title is quoted, with its ESC shown as \x1b.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "signed locally with \"box \\x1b a\"" + peer,
                        "signed for bob\\a@[host-a]:2222 with \"box \\x1b a\"" + peer,
                        "refused \"box \\x1b a\" for " + hostKeyFingerprint(hostA_.publicBlob()) +
                            ": only logins are signed on a bound connection" + peer}));
  EXPECT_TRUE(failures_.empty());
}

// A tampered signature, a body cut short and a body with one extra byte are each tried on a fresh
// connection. The refusal is logged through logFailure under the extension number. The connection
// then lists no key and signs nothing, even after a valid binding.
TEST_F(BoundRequests, AMalformedOrTamperedBindingIsRefusedLoggedAndStopsVaultKeys) {
  Result<std::string> signature = hostA_.sign(sid_, 0);
  std::string tampered = *signature;
  // Flipping one bit keeps the signature's length, so parsing succeeds and only verification
  // fails.
  tampered.back() ^= 0x01;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bindBody(sid_, tampered, false),
       "27: session binding refused: the host signature does not verify"},
      {bindBody(sid_, *signature, false).substr(0, 40),
       "27: session binding refused: malformed request"},
      {bindBody(sid_, *signature, false) + "x", "27: session binding refused: malformed request"},
  };
  for (const auto& [body, logged] : cases) {
    SCOPED_TRACE(logged);
    // peer stays empty, which is why the expected line ends "(peer )".
    BoundConnection bound;
    bound.knownHosts = &files_;
    bound.log = connection_.log;
    failures_.clear();
    EXPECT_EQ(request(extension("session-bind@openssh.com", body), &bound), failure_);
    EXPECT_EQ(failures_, std::vector<std::string>{logged});
    EXPECT_EQ(listed(&bound), 0u);
    EXPECT_EQ(request(signRequest("anything"), &bound), failure_);
    // A good binding afterwards does not clear the mark.
    EXPECT_EQ(
        request(extension("session-bind@openssh.com", bindBody(sid_, *signature, false)), &bound),
        failure_);
    EXPECT_EQ(request(signRequest(login(sid_)), &bound), failure_);
    ASSERT_FALSE(lines_.empty());
    // After the refusal the verdict carries no where, so boundSign writes "local use".
    EXPECT_EQ(lines_.back(),
              "refused \"box \\x1b a\" for local use: a session binding on this connection was "
              "refused (peer )");
  }
}

// Names a peer chooses reach the log escaped and cut short: a forwarded host
// must not be able to write a line of its own (or terminal escapes) into the
// agent's record of what it signed.
TEST_F(BoundRequests, NamesThePeerChoseAreEscapedInTheLog) {
  // A newline followed by a made-up log line and a terminal escape; shownName must escape it and
  // cut it to kMaxShownName - 1 characters plus an ellipsis.
  const std::string forged =
      "x\n2026/12/16 10:00:00 signed for root@prod.example with \"prod\" (peer 1 "
      "/usr/bin/ssh)\x1b[2J";
  const std::string shown = shownName(forged);
  ASSERT_EQ(shown, visible(forged).substr(0, kMaxShownName - 1) + "…");

  // badCurve has the ECDSA prefix, a 65-byte point and a 32-byte scalar, so parsing gets as far as
  // the curve name before it refuses.
  WireWriter badType;
  badType.string(forged);
  WireWriter badCurve;
  badCurve.string("ecdsa-sha2-" + forged);
  badCurve.string(forged);
  badCurve.string(std::string(65, '\x04'));
  badCurve.mpint(std::string(32, '\x01'));

  // A signature whose algorithm name is the forged text, with 256 filler bytes, over an RSA host
  // key; the binding is refused on that name.
  const SshKey rsaHost = opensslKey("RSA", nullptr, 2048);
  WireWriter signature;
  signature.string(forged);
  signature.string(std::string(256, 's'));
  WireWriter bind;
  bind.string(rsaHost.publicBlob());
  bind.string(sid_);
  bind.string(signature.data());
  bind.byte(0);

  const struct {
    std::string request, logged;
  } cases[] = {
      {addRequest(badType.data(), "c"), "17: unsupported key type " + shown},
      {addRequest(badCurve.data(), "c"), "17: unsupported ECDSA curve " + shown},
      {extension("session-bind@openssh.com", bind.data()),
       "27: session binding refused: host signature algorithm " + shown + " is not accepted"},
  };
  // Each cause, once wrapped by agentFailureLine, must hold a single line feed at its end and no
  // ESC byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    BoundConnection bound;
    bound.knownHosts = &files_;
    failures_.clear();
    EXPECT_EQ(request(c.request, &bound), failure_);
    ASSERT_EQ(failures_, std::vector<std::string>{c.logged});
    const std::string line = agentFailureLine(0, 0, failures_[0]);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
}

// A known-hosts file over the limit: a login is listed no vault key, and the
// log says why once for each reading of the files, however many identities
// requests on however many connections a peer sends.
TEST_F(BoundRequests, AnUnreadableKnownHostsFileIsLoggedOnceForEachReading) {
  // The second file is one byte over kMaxKnownHostsBytes, so it cannot be read whole and no host
  // key is trusted. Every connection shares this one KnownHostsFiles, which is where
  // claimUnreadableNotice keeps the logged-once mark.
  const std::string revoking = dir_ / "known_hosts2";
  std::string text(kMaxKnownHostsBytes + 1, '#');
  testing::writeTextFile(revoking, text);
  KnownHostsFiles files({dir_ / "known_hosts", revoking});
  const Result<std::string> signature = hostA_.sign(sid_, 0);
  ASSERT_TRUE(signature.ok());
  // Two connections times three listings makes six identities requests, which should still yield a
  // single log line.
  auto logins = [&](int connections) {
    for (int c = 0; c < connections; ++c) {
      BoundConnection bound;
      bound.knownHosts = &files;
      bound.peer = connection_.peer;
      bound.log = connection_.log;
      ASSERT_EQ(
          request(extension("session-bind@openssh.com", bindBody(sid_, *signature, false)), &bound),
          success_);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(&bound), 0u);
    }
  };
  const std::string offeredNone = "offered no vault key for " +
                                  hostKeyFingerprint(hostA_.publicBlob()) + ": known-hosts file " +
                                  revoking + " could not be read whole (" + revoking +
                                  ": larger than " + std::to_string(kMaxKnownHostsBytes) +
                                  " bytes), so no host key is trusted (peer 42 /usr/bin/ssh)";
  logins(2);
  EXPECT_EQ(lines_, std::vector<std::string>{offeredNone});

  // The file changed (still over the limit): read again, logged once again.
  text += '#';
  testing::writeTextFile(revoking, text);
  logins(2);
  EXPECT_EQ(lines_, (std::vector<std::string>{offeredNone, offeredNone}));
  EXPECT_TRUE(failures_.empty());
}

// Newline, ESC and the byte 0xff come out as \n, \x1b and \xff, keeping the failure on one line.
TEST(AgentLog, ALineIsOneLineWhateverItsCauseHolds) {
  const std::string line = agentFailureLine(0, 17, "a\nb\x1b[2J\xff");
  EXPECT_EQ(line.substr(line.find("agent ")), "agent 17: a\\nb\\x1b[2J\\xff\n");
}

// A login is listed only the vault keys whose hosts the known-hosts files
// list with the bound host key, and keys added through the socket; a sign
// request for a vault key it was not listed is refused and logged.
TEST_F(BoundRequests, ALoginIsListedOnlyTheVaultKeysOfItsHost) {
  // forA is for [host-a]:2222 and forB for host-b; the key added by hand carries no vault use.
  // Unbound and not-yet-bound connections both list all three in the order held.
  const SshKey otherUser = opensslKey("ED25519", nullptr, 0);
  const SshKey added = opensslKey("ED25519", nullptr, 0);
  const SshKey hostC = opensslKey("ED25519", nullptr, 0);
  HeldKey forA{user_, "dorv:box a", KeyUse{true, "box a", {"[host-a]:2222"}}};
  HeldKey forB{otherUser, "dorv:box b", KeyUse{true, "box b", {"host-b"}}};
  ASSERT_TRUE(keyring_.replaceAll({forA, forB}).ok());
  ASSERT_TRUE(keyring_.add(added, "by hand").ok());
  auto listedBlobs = [&](BoundConnection* bound) {
    const std::string reply =
        request(std::string(1, static_cast<char>(agentmsg::kRequestIdentities)), bound);
    WireReader in(reply);
    EXPECT_EQ(*in.byte(), agentmsg::kIdentitiesAnswer);
    std::vector<std::string> blobs(*in.u32());
    for (auto& blob : blobs) {
      blob = std::string(*in.string());
      (void)in.string();
    }
    return blobs;
  };
  auto bindTo = [&](BoundConnection& bound, const SshKey& host, bool forwarded) {
    WireWriter w;
    w.string(host.publicBlob());
    w.string(sid_);
    w.string(*host.sign(sid_, 0));
    w.byte(forwarded ? 1 : 0);
    return request(extension("session-bind@openssh.com", w.data()), &bound);
  };
  const std::vector<std::string> all = {user_.publicBlob(), otherUser.publicBlob(),
                                        added.publicBlob()};
  EXPECT_EQ(listedBlobs(nullptr), all);
  EXPECT_EQ(listedBlobs(&connection_), all);  // not bound yet

  // Bound to A without forwarding: the vault key for A and the key added by hand.
  BoundConnection toA;
  toA.knownHosts = &files_;
  ASSERT_EQ(bindTo(toA, hostA_, false), success_);
  EXPECT_EQ(listedBlobs(&toA), (std::vector<std::string>{user_.publicBlob(), added.publicBlob()}));

  // A host no known-hosts line holds: no vault key at all, and asking anyway
  // is refused and logged as before.
  ASSERT_EQ(bindTo(connection_, hostC, false), success_);
  EXPECT_EQ(listedBlobs(&connection_), std::vector<std::string>{added.publicBlob()});
  EXPECT_EQ(request(signRequest(login(sid_)), &connection_), failure_);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "refused \"box a\" for bob\\a@" +
                               hostKeyFingerprint(hostC.publicBlob()) + ": host key " +
                               hostKeyFingerprint(hostC.publicBlob()) +
                               " is not listed in known_hosts for [host-a]:2222 (peer 42 "
                               "/usr/bin/ssh)");

  // Forwarded to A: as before, the keys that could go on from A.
  BoundConnection forwarded;
  forwarded.knownHosts = &files_;
  ASSERT_EQ(bindTo(forwarded, hostA_, true), success_);
  EXPECT_EQ(listedBlobs(&forwarded),
            (std::vector<std::string>{otherUser.publicBlob(), added.publicBlob()}));
}

}  // namespace
}  // namespace dorv
