// dorv against the development vault over https, with a CA made by openssl
// for the test: trusted through DORV_CA_FILE, refused otherwise.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace dorv::testing {
namespace {

// The ASSERT ends only this helper on failure; the calling test goes on, and later openssl steps
// or the server then fail.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(argv, {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

class Https : public DorvE2E {
 protected:
  // A CA, and a certificate it signs for `names` (subjectAltName entries).
  void makeCertificates(const std::string& names) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", certs_ / "ca.key", "-out", certs_ / "ca.pem", "-days", "2", "-subj",
             "/CN=dorv test CA"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             certs_ / "server.key", "-out", certs_ / "server.csr", "-subj", "/CN=vault"});
    // openssl's -extfile reads the subjectAltName from this file, so `names` decides which host
    // names the certificate matches.
    writeTextFile(certs_ / "ext.cnf", "subjectAltName=" + names + "\n");
    openssl({"x509", "-req", "-in", certs_ / "server.csr", "-CA", certs_ / "ca.pem", "-CAkey",
             certs_ / "ca.key", "-CAcreateserial", "-out", certs_ / "server.pem", "-days", "2",
             "-extfile", certs_ / "ext.cnf"});
  }

  // Replaces the plain vault with a TLS one on a fresh in-memory database, so any user or record
  // made before this call is gone; call it first. Port 0 takes any free port, and DORV_SERVER
  // points the binary at the new https URL.
  void serveHttps() {
    vault_->stop();
    Result<std::unique_ptr<devvault::VaultServer>> vault = devvault::VaultServer::create(
        ":memory:", devvault::TlsFiles{certs_ / "server.pem", certs_ / "server.key"});
    ASSERT_TRUE(vault.ok()) << vault.error().message();
    vault_ = std::move(*vault);
    vault_->setLogSink([](const std::string&) {});
    ASSERT_TRUE(vault_->start(0).ok());
    ASSERT_EQ(vault_->url().rfind("https://", 0), 0u);
    env_["DORV_SERVER"] = vault_->url();
  }

  TempDir certs_;
};

TEST_F(Https, APrivateCaTrustedThroughTheEnvironmentCarriesEveryCommand) {
  makeCertificates("IP:127.0.0.1,DNS:localhost");
  serveHttps();
  // Trust comes only from the environment, set after the server exists and before any command
  // runs.
  env_["DORV_CA_FILE"] = certs_ / "ca.pem";
  registerUser("alice");
  addRecord("login", "over tls", R"({"username":"hello"})");
  ProcessResult list = dorv({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("over tls"), std::string::npos) << list.out;
  ProcessResult view = dorv({"view", "over tls"});
  ASSERT_EQ(view.exitCode, 0) << view.err;
  EXPECT_NE(view.out.find("hello"), std::string::npos) << view.out << view.err;
  EXPECT_FALSE(requestsTo("/api/credential/").empty());
}

TEST_F(Https, AnUntrustedOrMisnamedCertificateIsRefusedNamingTheHost) {
  // One case per failure: a CA the system does not know, and a trusted CA whose certificate names
  // another host. Each case carries the transport's expected reason text.
  const struct {
    std::string name;
    std::string names;  // the certificate's subjectAltName
    bool trustCa;
    std::string reason;
  } cases[] = {
      {"the system's authorities do not know the CA", "IP:127.0.0.1", false,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a trusted CA, but the certificate names another host", "DNS:vault.example", true,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    makeCertificates(c.names);
    serveHttps();
    // Cleared each round so the previous case's trust does not leak into this one.
    env_.erase("DORV_CA_FILE");
    if (c.trustCa) env_["DORV_CA_FILE"] = certs_ / "ca.pem";
    // stdin gives the username, the password and the master password twice.
    ProcessResult r = dorv({"register"}, "bob\npw\nm\nm\n");
    EXPECT_EQ(r.exitCode, 1) << c.name;
    // After the prompts, one error line.
    const std::string want =
        "error: POST " + vault_->url() + "/api/user/cmd/register: " + c.reason + "\n";
    // Checked first because substr would throw if stderr were shorter than the expected line.
    ASSERT_GE(r.err.size(), want.size()) << c.name;
    EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << c.name;
    // The handshake fails before any HTTP request, so the vault logs none.
    EXPECT_TRUE(vault_->requests().empty()) << c.name;
    // A failed register leaves no config behind.
    EXPECT_FALSE(configExists()) << c.name;
  }
}

TEST_F(Https, AMissingCaFileIsAnErrorNotAFallBack) {
  makeCertificates("IP:127.0.0.1");
  serveHttps();
  // A CA path that does not exist must fail the command rather than fall back to the system
  // authorities; the reason text is left open.
  env_["DORV_CA_FILE"] = certs_ / "absent.pem";
  ProcessResult r = dorv({"register"}, "bob\npw\nm\nm\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("error: POST " + vault_->url() + "/api/user/cmd/register: "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(vault_->requests().empty());
}

}  // namespace
}  // namespace dorv::testing
