/*
 * Checks SSH host key signatures and computes host key fingerprints. readHostKey parses an SSH
 * wire-format public key blob (Ed25519, ECDSA on the three NIST curves, or RSA) into an OpenSSL
 * key and records the digest its signatures use. verifyHostSignature parses the signature blob
 * and, for RSA, takes the digest from the signature's algorithm name instead. For ECDSA it
 * rewrites the signature into DER with derEcdsaSignature, then runs one-shot verification.
 * hostKeyFingerprint works on the raw blob alone.
 */
#include "host_key.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include "base64.h"
#include "openssl_util.h"
#include "ssh_key.h"
#include "ssh_wire.h"
#include "text.h"

namespace dorv {
namespace {

struct HostKey {
  PkeyPtr pkey;
  std::string type;    // the blob's type name
  const char* digest;  // null for Ed25519; RSA's comes from the signature
};

Result<HostKey> readHostKey(std::string_view blob) {
  WireReader in(blob);
  // The blob starts with its type name, and each branch below reads that type's fields in order
  // and requires nothing after them.
  const auto type = in.string();
  if (!type) return Error("malformed host key");
  HostKey key{nullptr, std::string(*type), nullptr};
  if (*type == "ssh-ed25519") {
    const auto pub = in.string();
    // An Ed25519 public key is exactly 32 bytes.
    if (!pub || pub->size() != 32 || !in.empty()) return Error("malformed ssh-ed25519 host key");
    key.pkey.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub->data()), 32));
  } else if (type->rfind("ecdsa-sha2-", 0) == 0) {
    const auto curve = in.string();
    const auto point = in.string();
    // The curve field must repeat the type's suffix: "ecdsa-sha2-" is 11 characters, so
    // "ecdsa-sha2-nistp256" must carry the curve "nistp256".
    if (!curve || !point || !in.empty() || *curve != type->substr(11)) {
      return Error("malformed ECDSA host key");
    }
    // Each SSH curve name maps to its OpenSSL group and to the fixed hash that curve's signatures
    // use.
    const char* group = nullptr;
    if (*curve == "nistp256") {
      group = "P-256";
      key.digest = "SHA256";
    } else if (*curve == "nistp384") {
      group = "P-384";
      key.digest = "SHA384";
    } else if (*curve == "nistp521") {
      group = "P-521";
      key.digest = "SHA512";
    } else {
      return Error("unsupported host key curve");
    }
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // If any builder step fails, key.pkey stays null and the shared check at the end reports it.
    if (bld &&
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                         point->size()) == 1) {
      key.pkey = pkeyFromParams("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
    }
  } else if (*type == "ssh-rsa") {
    // The exponent comes before the modulus in this key type's encoding.
    const auto e = in.mpint();
    const auto n = in.mpint();
    if (!e || !n || !in.empty()) return Error("malformed ssh-rsa host key");
    // The size is taken as the modulus's byte count times 8 and checked against kMinRsaBits and
    // kMaxRsaBits before OpenSSL builds anything.
    const std::size_t bits = n->size() * 8;
    if (bits < static_cast<std::size_t>(kMinRsaBits) ||
        bits > static_cast<std::size_t>(kMaxRsaBits)) {
      return Error("RSA host key size out of range");
    }
    BnPtr bnE = bnFromBytes(*e), bnN = bnFromBytes(*n);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (bnE && bnN && bld &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) == 1) {
      key.pkey = pkeyFromParams("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    }
  } else {
    return Error("unsupported host key type");
  }
  // Every branch that could not build a key ends here, with OpenSSL's queued error text when there
  // is any.
  if (!key.pkey) return Error("invalid host key: " + opensslError("not a valid public key"));
  return key;
}

// An ECDSA signature (mpint r, mpint s) in the DER form OpenSSL verifies.
std::string derEcdsaSignature(std::string_view inner) {
  WireReader in(inner);
  const auto r = in.mpint();
  const auto s = in.mpint();
  // An empty result is the failure signal that verifyHostSignature checks for.
  if (!r || !s || !in.empty()) return {};
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* bnR = BN_bin2bn(reinterpret_cast<const unsigned char*>(r->data()),
                          static_cast<int>(r->size()), nullptr);
  BIGNUM* bnS = BN_bin2bn(reinterpret_cast<const unsigned char*>(s->data()),
                          static_cast<int>(s->size()), nullptr);
  // On success ECDSA_SIG_set0 takes ownership of both numbers, so they are freed here only when it
  // fails; BN_free of a null pointer does nothing.
  if (!sig || bnR == nullptr || bnS == nullptr || ECDSA_SIG_set0(sig.get(), bnR, bnS) != 1) {
    BN_free(bnR);
    BN_free(bnS);
    return {};
  }
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_ECDSA_SIG allocates the buffer itself; the bytes are copied
  // out before it is freed.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Status verifyHostSignature(std::string_view hostKeyBlob, std::string_view data,
                           std::string_view signatureBlob) {
  Result<HostKey> key = readHostKey(hostKeyBlob);
  if (!key) return key.error();
  WireReader in(signatureBlob);
  const auto algorithm = in.string();
  const auto raw = in.string();
  // The signature blob is the algorithm name then the signature bytes, with nothing after them.
  if (!algorithm || !raw || !in.empty()) return Error("malformed host signature");

  const char* digest = key->digest;
  std::string signature(*raw);
  // For an RSA key the signature's algorithm picks the hash; only rsa-sha2-256 and rsa-sha2-512
  // are accepted, so an "ssh-rsa" signature is refused.
  if (key->type == "ssh-rsa") {
    if (*algorithm == "rsa-sha2-256") {
      digest = "SHA256";
    } else if (*algorithm == "rsa-sha2-512") {
      digest = "SHA512";
    } else {
      return Error("host signature algorithm " + shownName(*algorithm) + " is not accepted");
    }
  } else if (*algorithm != key->type) {
    return Error("host signature algorithm does not match the host key");
  } else if (key->type != "ssh-ed25519") {
    signature = derEcdsaSignature(*raw);
    if (signature.empty()) return Error("malformed ECDSA host signature");
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key->pkey.get(),
                                      nullptr) != 1) {
    return Error("could not verify: " + opensslError("verification failed"));
  }
  // One-shot EVP_DigestVerify is used because Ed25519 cannot be fed in parts.
  const int verified = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Clearing the error queue keeps a failed verification from leaving OpenSSL errors behind for a
  // later opensslError call to report.
  ERR_clear_error();
  if (verified != 1) return Error("the host signature does not verify");
  return {};
}

// The fingerprint is the SHA-256 of the whole blob in standard base64 with the padding dropped: 32
// bytes give 44 characters ending in one "=", leaving 43 after "SHA256:".
std::string hostKeyFingerprint(std::string_view hostKeyBlob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(hostKeyBlob.data()), hostKeyBlob.size(), digest);
  std::string text =
      standardBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace dorv
