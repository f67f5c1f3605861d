// SSH private keys: parsing from text, the public key in SSH wire form and
// authorized_keys form, and signatures as an SSH agent makes them.
//
// clang-format off
// Accepted text forms: PEM PKCS#1 RSA, SEC1 EC, DSA, PKCS#8 (plain or
// encrypted), the legacy PEM encryption ("Proc-Type: 4,ENCRYPTED" with
// "DEK-Info"), and the OpenSSH container:
//
//   "-----BEGIN OPENSSH PRIVATE KEY-----", base64 of
//     "openssh-key-v1\0"
//     string ciphername      none | aes256-ctr | aes192-ctr | aes128-ctr |
//                            aes256-cbc | aes256-gcm@openssh.com
//     string kdfname         none | bcrypt
//     string kdfoptions      bcrypt: string salt, uint32 rounds (at most kMaxBcryptRounds)
//     uint32 number of keys  (1)
//     string public key blob
//     string private section, encrypted unless ciphername is none; for GCM
//                            the 16-byte tag follows the string
//   private section: uint32 check, uint32 check (equal when the passphrase is
//   right), the key's private fields as in an agent add request (below),
//   string comment, then padding bytes 1, 2, 3, ...
//
// Key types: ssh-rsa, ssh-dss, ecdsa-sha2-nistp256/384/521, ssh-ed25519, and
// their -cert-v01@openssh.com certificate forms when added through the agent.
// Private fields (draft-miller-ssh-agent):
//   rsa:      mpint n, e, d, iqmp, p, q
//   dss:      mpint p, q, g, y, x
//   ecdsa:    string curve, string Q, mpint d
//   ed25519:  string public (32), string private (64: seed then public)
// Certificates: string certificate, then the private parts that the
// certificate does not carry (rsa: d, iqmp, p, q; dss: x; ecdsa: d;
// ed25519: public, private).
// clang-format on
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"
#include "secure_buffer.h"
#include "ssh_wire.h"

namespace dorv {

// The OpenSSH container's bcrypt rounds are bounded: ssh-keygen makes 16 by
// default (-a sets more), and each round costs about 7 ms, so the limit holds
// the worst key file to about 70 s of work. Fuzzing explores the parser, not
// bcrypt's cost: there a few rounds keep every input fast.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr std::uint32_t kMaxBcryptRounds = 2;
#else
inline constexpr std::uint32_t kMaxBcryptRounds = 10000;
#endif

// Error kind of a key that needs a passphrase that was not given.
inline constexpr const char* kPassphraseRequired = "passphrase-required";

// RSA moduli outside this range are refused: below it is breakable, above it
// one signature ties a thread up for minutes.
inline constexpr int kMinRsaBits = 1024;
inline constexpr int kMaxRsaBits = 16384;

// Signature flags of an agent sign request.
inline constexpr std::uint32_t kRsaSha2_256 = 2;
inline constexpr std::uint32_t kRsaSha2_512 = 4;

class SshKey {
 public:
  enum class Kind { kRsa, kDsa, kEcdsa, kEd25519 };

  Kind kind() const { return kind_; }
  // The type name of the key as served: "ssh-ed25519", or for a certificate
  // "ssh-ed25519-cert-v01@openssh.com".
  std::string typeName() const;
  // The public key blob (the certificate blob for a certificate).
  const std::string& publicBlob() const { return publicBlob_; }
  // "<type> <standard base64 of the blob with = fill>\n", no comment.
  std::string authorizedKeysLine() const;
  // An SSH signature blob (string algorithm, string signature) over `data`.
  Result<std::string> sign(std::string_view data, std::uint32_t flags) const;
  // Type name and private fields, as in an agent add request.
  Result<std::string> agentAddFields() const;

  // Whether an agent may hold the key: its public and private halves agree
  // (checked for ECDSA and DSA; Ed25519 is checked when read) and an RSA
  // modulus has kMinRsaBits to kMaxRsaBits bits.
  Status checkHeld() const;

  static Result<SshKey> fromPkey(EVP_PKEY* pkey, std::string certificate = "");

 private:
  struct SignContexts;

  Kind kind_ = Kind::kEd25519;
  std::shared_ptr<EVP_PKEY> pkey_;
  // Signing contexts set up once per key (and per digest), copied for each
  // signature; shared by the copies of the key.
  std::shared_ptr<SignContexts> signing_;
  std::string curve_;        // "nistp256", "nistp384" or "nistp521" for ECDSA
  std::string publicBlob_;   // the certificate blob when a certificate
  std::string certificate_;  // empty for a plain key
};

// Parses a private key in one of the text forms above. `passphrase` may be
// null; a key that needs one then fails with kind kPassphraseRequired and the
// message "this private key is passphrase protected".
Result<SshKey> parsePrivateKey(std::string_view text, const SecureBytes* passphrase);

// Reads the private fields of `type` (see above) from an agent add request or
// an OpenSSH private section.
Result<SshKey> readPrivateFields(std::string_view type, WireReader& in);

}  // namespace dorv
