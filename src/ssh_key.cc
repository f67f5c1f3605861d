/*
 * Turns SSH private-key fields into OpenSSL keys and back. readPrivateFields reads the wire fields
 * of an RSA, DSA, ECDSA (three NIST curves) or Ed25519 key, with or without an OpenSSH
 * certificate. It hands the numbers to a per-kind builder that assembles OSSL_PARAMs into an
 * EVP_PKEY. SshKey::fromPkey then records kind and curve, builds the public blob (or takes the
 * certificate as it) and takes a reference on the EVP_PKEY, which copies of the SshKey share.
 * agentAddFields writes the private fields back in the layout readPrivateFields reads, and sign
 * makes SSH signature blobs from per-digest contexts prepared once and shared across copies.
 */
#include "ssh_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "base64.h"
#include "openssl_util.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Ties a curve's SSH name to the OpenSSL group name and NID used to build and identify keys, and
// to the hash its ECDSA signatures use.
struct Curve {
  std::string_view sshName;  // "nistp256"
  const char* opensslGroup;  // "P-256"
  int nid;
  const char* digest;  // signature hash
};
// Only these three curves are accepted; a name or NID outside the table makes the lookups below
// return null.
constexpr std::array<Curve, 3> kCurves = {{
    {"nistp256", "P-256", NID_X9_62_prime256v1, "SHA256"},
    {"nistp384", "P-384", NID_secp384r1, "SHA384"},
    {"nistp521", "P-521", NID_secp521r1, "SHA512"},
}};

const Curve* curveBySshName(std::string_view name) {
  for (const auto& c : kCurves) {
    if (c.sshName == name) return &c;
  }
  return nullptr;
}

const Curve* curveByNid(int nid) {
  for (const auto& c : kCurves) {
    if (c.nid == nid) return &c;
  }
  return nullptr;
}

// Returns the parameter's big-endian magnitude, or an empty string when OpenSSL cannot give it.
// agentAddFields' secret counts an empty result as a failure.
std::string bnParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return {};
  BnPtr bn(raw);
  return bnBytes(bn.get());
}

// Uncompressed encoding of an EC public point.
std::string ecPublicPoint(const EVP_PKEY* pkey, const Curve& curve) {
  // 256 bytes holds the largest point here: an uncompressed P-521 point is 1 + 2 × 66 = 133 bytes.
  unsigned char buf[256];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) {
    return {};
  }
  // 0x04 marks an uncompressed point, which is returned as is. Any other encoding is decoded and
  // re-encoded uncompressed, the form written into the key blob.
  if (len > 0 && buf[0] == 0x04) return std::string(reinterpret_cast<char*>(buf), len);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(curve.nid),
                                                            EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()),
                                                            EC_POINT_free);
  if (!group || !point || EC_POINT_oct2point(group.get(), point.get(), buf, len, nullptr) != 1)
    return {};
  unsigned char out[256];
  const std::size_t outLen = EC_POINT_point2oct(
      group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, nullptr);
  return std::string(reinterpret_cast<char*>(out), outLen);
}

std::string ed25519Public(const EVP_PKEY* pkey) {
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  // An Ed25519 public key is 32 bytes; a failed read or any other length gives an empty result.
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != 32) {
    return {};
  }
  return pub;
}

// The type name without the certificate suffix; for ECDSA the curve's SSH name completes it, as in
// "ecdsa-sha2-nistp384".
std::string baseTypeName(SshKey::Kind kind, std::string_view curve) {
  switch (kind) {
    case SshKey::Kind::kRsa:
      return "ssh-rsa";
    case SshKey::Kind::kDsa:
      return "ssh-dss";
    case SshKey::Kind::kEcdsa:
      return "ecdsa-sha2-" + std::string(curve);
    case SshKey::Kind::kEd25519:
      return "ssh-ed25519";
  }
  return {};
}

// Pushes big-endian magnitudes as BIGNUM parameters; BNs live until `keep` goes.
struct BnParams {
  OSSL_PARAM_BLD* bld;
  std::vector<BnPtr> keep;
  bool ok = true;
  void push(const char* name, std::string_view magnitude) {
    keep.push_back(bnFromBytes(magnitude));
    ok = ok && keep.back() && OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get()) == 1;
  }
};

// The SSH fields lack the CRT exponents that OpenSSL's RSA key takes, so they are derived as d mod
// (p−1) and d mod (q−1). With d = 27, p = 5 and q = 11 these are 27 mod 4 = 3 and 27 mod 10 = 7.
Result<SshKey> rsaFromFields(std::string_view n, std::string_view e, std::string_view d,
                             std::string_view iqmp, std::string_view p, std::string_view q,
                             std::string certificate) {
  BnPtr bd = bnFromBytes(d), bp = bnFromBytes(p), bq = bnFromBytes(q);
  BnPtr dmp1(BN_new()), dmq1(BN_new()), p1(BN_new()), q1(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!bd || !bp || !bq || !dmp1 || !dmq1 || !p1 || !q1 || !ctx ||
      !BN_sub(p1.get(), bp.get(), BN_value_one()) || !BN_sub(q1.get(), bq.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), bd.get(), p1.get(), ctx.get()) ||
      !BN_mod(dmq1.get(), bd.get(), q1.get(), ctx.get())) {
    return Error("invalid RSA key");
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  BnParams params{bld.get(), {}};
  params.push(OSSL_PKEY_PARAM_RSA_N, n);
  params.push(OSSL_PKEY_PARAM_RSA_E, e);
  params.push(OSSL_PKEY_PARAM_RSA_D, d);
  params.push(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  params.push(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  std::string e1 = bnBytes(dmp1.get()), e2 = bnBytes(dmq1.get());
  params.push(OSSL_PKEY_PARAM_RSA_EXPONENT1, e1);
  params.push(OSSL_PKEY_PARAM_RSA_EXPONENT2, e2);
  params.push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp);
  // push has already turned e1 and e2 into BIGNUMs, so the byte strings can be wiped here.
  wipe(e1);
  wipe(e2);
  PkeyPtr pkey = params.ok ? pkeyFromParams("RSA", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
  if (!pkey) return Error("invalid RSA key");
  return SshKey::fromPkey(pkey.get(), std::move(certificate));
}

Result<SshKey> dsaFromFields(std::string_view p, std::string_view q, std::string_view g,
                             std::string_view y, std::string_view x, std::string certificate) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  BnParams params{bld.get(), {}};
  params.push(OSSL_PKEY_PARAM_FFC_P, p);
  params.push(OSSL_PKEY_PARAM_FFC_Q, q);
  params.push(OSSL_PKEY_PARAM_FFC_G, g);
  params.push(OSSL_PKEY_PARAM_PUB_KEY, y);
  params.push(OSSL_PKEY_PARAM_PRIV_KEY, x);
  PkeyPtr pkey = params.ok ? pkeyFromParams("DSA", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
  if (!pkey) return Error("invalid DSA key");
  return SshKey::fromPkey(pkey.get(), std::move(certificate));
}

Result<SshKey> ecdsaFromFields(std::string_view curveName, std::string_view point,
                               std::string_view d, std::string certificate) {
  const Curve* curve = curveBySshName(curveName);
  if (curve == nullptr) return Error("unsupported ECDSA curve " + shownName(curveName));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  BnParams params{bld.get(), {}};
  // Group name and point are pushed before the private scalar; if either push fails, ok stays
  // false whatever push does later.
  params.ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                              curve->opensslGroup, 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                               point.size()) == 1;
  params.push(OSSL_PKEY_PARAM_PRIV_KEY, d);
  PkeyPtr pkey = params.ok ? pkeyFromParams("EC", bld.get(), EVP_PKEY_KEYPAIR) : nullptr;
  if (!pkey) return Error("invalid ECDSA key");
  return SshKey::fromPkey(pkey.get(), std::move(certificate));
}

Result<SshKey> ed25519FromFields(std::string_view pub, std::string_view priv,
                                 std::string certificate) {
  // The private field is the 32-byte seed followed by the public key, so its second half must
  // equal pub.
  if (pub.size() != 32 || priv.size() != 64 || priv.substr(32) != pub) {
    return Error("invalid Ed25519 key");
  }
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32));
  // The key is built from the seed alone, and its derived public key must equal pub, which rejects
  // a seed that does not belong to the stated public key.
  if (!pkey || ed25519Public(pkey.get()) != pub) return Error("invalid Ed25519 key");
  return SshKey::fromPkey(pkey.get(), std::move(certificate));
}

// DER ECDSA or DSA signature to (r, s).
bool splitDerSignature(std::string_view der, std::string& r, std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return false;
  r = bnBytes(ECDSA_SIG_get0_r(sig.get()));
  s = bnBytes(ECDSA_SIG_get0_s(sig.get()));
  return true;
}

// Prepends zero bytes up to width: a 19-byte r with width 20 gets one zero byte, and a value as
// long as width or longer is returned unchanged.
std::string leftPad(std::string_view bytes, std::size_t width) {
  return std::string(width > bytes.size() ? width - bytes.size() : 0, '\0') + std::string(bytes);
}

}  // namespace

// Builds the public blob in the SSH public key layout: RSA as e then n; DSA as p, q, g, y; ECDSA
// as type, curve name and point; Ed25519 as the 32-byte key. An unsupported key type or curve
// fails before anything is stored.
Result<SshKey> SshKey::fromPkey(EVP_PKEY* pkey, std::string certificate) {
  SshKey key;
  WireWriter blob;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      key.kind_ = Kind::kRsa;
      blob.string("ssh-rsa");
      blob.mpint(bnParam(pkey, OSSL_PKEY_PARAM_RSA_E));
      blob.mpint(bnParam(pkey, OSSL_PKEY_PARAM_RSA_N));
      break;
    case EVP_PKEY_DSA:
      key.kind_ = Kind::kDsa;
      blob.string("ssh-dss");
      for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                               OSSL_PKEY_PARAM_PUB_KEY}) {
        blob.mpint(bnParam(pkey, name));
      }
      break;
    case EVP_PKEY_EC: {
      char group[64] = {0};
      std::size_t len = 0;
      EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
      // The group may be named by short name ("prime256v1", "secp384r1") or NIST name ("P-256"),
      // so both lookups are tried.
      const Curve* curve = curveByNid(OBJ_sn2nid(group));
      if (curve == nullptr) curve = curveByNid(EC_curve_nist2nid(group));
      if (curve == nullptr) return Error("unsupported ECDSA curve " + shownName(group));
      key.kind_ = Kind::kEcdsa;
      key.curve_ = std::string(curve->sshName);
      const std::string point = ecPublicPoint(pkey, *curve);
      if (point.empty()) return Error("invalid ECDSA public key");
      blob.string("ecdsa-sha2-" + key.curve_);
      blob.string(key.curve_);
      blob.string(point);
      break;
    }
    case EVP_PKEY_ED25519:
      key.kind_ = Kind::kEd25519;
      blob.string("ssh-ed25519");
      blob.string(ed25519Public(pkey));
      break;
    default:
      return Error("unsupported key type");
  }
  // The caller keeps its own reference. This one belongs to the shared_ptr, which frees it when
  // the last copy of the key goes.
  EVP_PKEY_up_ref(pkey);
  key.pkey_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  // Every copy of this SshKey shares one set of signing contexts.
  key.signing_ = std::make_shared<SignContexts>(pkey);
  key.certificate_ = std::move(certificate);
  // With a certificate, the certificate itself is the public blob, so authorizedKeysLine writes
  // the certificate.
  key.publicBlob_ = key.certificate_.empty() ? blob.take() : key.certificate_;
  return key;
}

std::string SshKey::typeName() const {
  std::string name = baseTypeName(kind_, curve_);
  if (!certificate_.empty()) name += kCertSuffix;
  return name;
}

std::string SshKey::authorizedKeysLine() const {
  return typeName() + " " + standardBase64(publicBlob_) + "\n";
}

// Writes the type name, then either the certificate or the public numbers, then the private
// numbers, in the layout readPrivateFields reads. For RSA the public order is n then e, the
// reverse of the public blob.
Result<std::string> SshKey::agentAddFields() const {
  WireWriter w;
  w.string(typeName());
  if (!certificate_.empty()) w.string(certificate_);
  EVP_PKEY* pkey = pkey_.get();
  bool complete = true;
  // A private number OpenSSL cannot give back must fail the add, not send 0.
  auto secret = [&](const char* name) {
    std::string v = bnParam(pkey, name);
    complete = complete && !v.empty();
    w.mpint(v);
    // Each temporary copy of a private number is wiped once it is written.
    wipe(v);
  };
  switch (kind_) {
    case Kind::kRsa:
      if (certificate_.empty()) {
        w.mpint(bnParam(pkey, OSSL_PKEY_PARAM_RSA_N));
        w.mpint(bnParam(pkey, OSSL_PKEY_PARAM_RSA_E));
      }
      secret(OSSL_PKEY_PARAM_RSA_D);
      secret(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      secret(OSSL_PKEY_PARAM_RSA_FACTOR1);
      secret(OSSL_PKEY_PARAM_RSA_FACTOR2);
      break;
    case Kind::kDsa:
      if (certificate_.empty()) {
        for (const char* name : {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                 OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY}) {
          w.mpint(bnParam(pkey, name));
        }
      }
      secret(OSSL_PKEY_PARAM_PRIV_KEY);
      break;
    case Kind::kEcdsa:
      if (certificate_.empty()) {
        w.string(curve_);
        // curve_ was set from a kCurves entry in fromPkey, so this lookup finds it.
        w.string(ecPublicPoint(pkey, *curveBySshName(curve_)));
      }
      secret(OSSL_PKEY_PARAM_PRIV_KEY);
      break;
    case Kind::kEd25519: {
      const std::string pub = ed25519Public(pkey);
      SecureBytes seed(32);
      std::size_t len = 32;
      if (EVP_PKEY_get_raw_private_key(pkey, seed.data(), &len) != 1 || len != 32) {
        ERR_clear_error();
        return Error("could not read the Ed25519 private key");
      }
      w.string(pub);
      // The same 64-byte seed-plus-public layout that ed25519FromFields checks.
      std::string priv = std::string(seed.view()) + pub;
      w.string(priv);
      wipe(priv);
      break;
    }
  }
  if (!complete) {
    // Clears OpenSSL's error queue so the failed reads leave nothing queued behind.
    ERR_clear_error();
    return Error("could not read the private key's numbers");
  }
  return w.take();
}

// A signing context per digest the key signs with, made on first use: the
// algorithm fetch and key set-up happen once, and each signature copies it.
struct SshKey::SignContexts {
  // Slot 0, the null digest, serves Ed25519, which signs without a separate digest; the other
  // slots are the names sign asks for.
  static constexpr std::array<const char*, 5> kDigests = {nullptr, "SHA1", "SHA256", "SHA384",
                                                          "SHA512"};

  explicit SignContexts(EVP_PKEY* pkey)
      : maxSize(static_cast<std::size_t>(EVP_PKEY_get_size(pkey))) {}

  // Maps the digest name to its slot, and a name missing from kDigests returns null. call_once
  // runs the set-up once per slot even when several threads sign at once; if the set-up fails,
  // null is returned.
  const EVP_MD_CTX* prepared(const char* digest, EVP_PKEY* pkey) {
    std::size_t slot = 0;
    for (std::size_t i = 1; i < kDigests.size(); ++i) {
      if (digest != nullptr && std::strcmp(digest, kDigests[i]) == 0) slot = i;
    }
    if (digest != nullptr && slot == 0) return nullptr;
    std::call_once(once[slot], [&] {
      MdCtxPtr ctx(EVP_MD_CTX_new());
      if (ctx &&
          EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, pkey, nullptr) == 1) {
        contexts[slot] = std::move(ctx);
      }
    });
    return contexts[slot].get();
  }

  std::array<std::once_flag, kDigests.size()> once;
  std::array<MdCtxPtr, kDigests.size()> contexts;
  // The largest signature the key can make, which sizes sign's output buffer.
  const std::size_t maxSize;
};

Result<std::string> SshKey::sign(std::string_view data, std::uint32_t flags) const {
  std::string algorithm = baseTypeName(kind_, curve_);
  const char* digest = nullptr;
  switch (kind_) {
    case Kind::kRsa:
      // For RSA the flags pick hash and name: 0 gives SHA-1 under "ssh-rsa", and the two SHA-2
      // flags give "rsa-sha2-256" or "rsa-sha2-512". Any other value, a combination included,
      // fails.
      if (flags == 0) {
        digest = "SHA1";
      } else if (flags == kRsaSha2_256) {
        digest = "SHA256";
        algorithm = "rsa-sha2-256";
      } else if (flags == kRsaSha2_512) {
        digest = "SHA512";
        algorithm = "rsa-sha2-512";
      } else {
        return Error("unsupported signature flags " + std::to_string(flags));
      }
      break;
    case Kind::kDsa:
      digest = "SHA1";
      break;
    case Kind::kEcdsa:
      // curve_ always names a kCurves entry, so this lookup finds it; a nistp384 key, for example,
      // signs with SHA384.
      digest = curveBySshName(curve_)->digest;
      break;
    case Kind::kEd25519:
      break;
  }
  // Keys other than RSA accept only flags 0.
  if (kind_ != Kind::kRsa && flags != 0) {
    return Error("signature flags " + std::to_string(flags) + " are for RSA keys only");
  }
  const EVP_MD_CTX* prepared = signing_->prepared(digest, pkey_.get());
  // The prepared context is copied, so concurrent signatures never share one context's state.
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (prepared == nullptr || !ctx || EVP_MD_CTX_copy_ex(ctx.get(), prepared) != 1) {
    return Error("could not sign: " + opensslError("signing failed"));
  }
  // One call: the buffer has the key's largest signature size.
  std::size_t length = signing_->maxSize;
  std::string raw(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Error("could not sign: " + opensslError("signing failed"));
  }
  raw.resize(length);

  WireWriter out;
  out.string(algorithm);
  // An ECDSA signature goes out as a string holding mpint r and mpint s. DSA goes out as 40 bytes
  // of r and s, each left-padded to 20. RSA and Ed25519 go out as OpenSSL returns them.
  if (kind_ == Kind::kEcdsa) {
    std::string r, s;
    if (!splitDerSignature(raw, r, s)) return Error("could not sign: bad ECDSA signature");
    WireWriter inner;
    inner.mpint(r);
    inner.mpint(s);
    out.string(inner.data());
  } else if (kind_ == Kind::kDsa) {
    std::string r, s;
    // A DSA r or s longer than 20 bytes cannot fit the fixed 40-byte form and fails.
    if (!splitDerSignature(raw, r, s) || r.size() > 20 || s.size() > 20) {
      return Error("could not sign: bad DSA signature");
    }
    out.string(leftPad(r, 20) + leftPad(s, 20));
  } else {
    out.string(raw);
  }
  return out.take();
}

Result<SshKey> readPrivateFields(std::string_view type, WireReader& in) {
  // Types starting "sk-" are refused before any field is read.
  if (type.rfind("sk-", 0) == 0) {
    return Error("hardware-backed (sk-) keys are not supported");
  }
  std::string base(type);
  std::string certificate;
  std::optional<WireReader> cert;
  std::optional<std::string_view> certNonce;
  if (base.size() > kCertSuffix.size() &&
      base.compare(base.size() - kCertSuffix.size(), kCertSuffix.size(), kCertSuffix) == 0) {
    base.resize(base.size() - kCertSuffix.size());
    auto blob = in.string();
    if (!blob) return Error("truncated key");
    certificate = std::string(*blob);
    cert.emplace(*blob);
    // The certificate starts with its own type, which must equal the full key type, and a nonce,
    // which is skipped. The reader then stands at the certificate's public fields.
    auto certType = cert->string();
    certNonce = cert->string();
    if (!certType || *certType != type || !certNonce) return Error("invalid certificate");
  }
  // Public parts come from the certificate when there is one.
  WireReader& pub = cert ? *cert : in;
  auto fail = [] { return Error("truncated or invalid key"); };
  if (base == "ssh-ed25519") {
    // With an Ed25519 certificate the key's own public field still follows and must equal the
    // certificate's.
    auto certPub = cert ? cert->string() : std::nullopt;
    auto publicKey = in.string();
    auto privateKey = in.string();
    if (!publicKey || !privateKey || (cert && (!certPub || *certPub != *publicKey))) return fail();
    return ed25519FromFields(*publicKey, *privateKey, std::move(certificate));
  }
  if (base == "ssh-rsa") {
    std::optional<std::string_view> e, n;
    // A certificate carries e before n, while a bare key carries n before e. The private numbers
    // follow as d, iqmp, p, q either way.
    if (cert) {
      e = pub.mpint();
      n = pub.mpint();
    } else {
      n = in.mpint();
      e = in.mpint();
    }
    auto d = in.mpint(), iqmp = in.mpint(), p = in.mpint(), q = in.mpint();
    if (!n || !e || !d || !iqmp || !p || !q) return fail();
    return rsaFromFields(*n, *e, *d, *iqmp, *p, *q, std::move(certificate));
  }
  if (base == "ssh-dss") {
    auto p = pub.mpint(), q = pub.mpint(), g = pub.mpint(), y = pub.mpint();
    auto x = in.mpint();
    if (!p || !q || !g || !y || !x) return fail();
    return dsaFromFields(*p, *q, *g, *y, *x, std::move(certificate));
  }
  if (base.rfind("ecdsa-sha2-", 0) == 0) {
    auto curve = pub.string(), point = pub.string();
    auto d = in.mpint();
    // The curve named in the fields must agree with the type, so "ecdsa-sha2-nistp256" with curve
    // "nistp384" fails.
    if (!curve || !point || !d || "ecdsa-sha2-" + std::string(*curve) != base) return fail();
    return ecdsaFromFields(*curve, *point, *d, std::move(certificate));
  }
  return Error("unsupported key type " + shownName(type));
}

// RSA keys must fall within kMinRsaBits to kMaxRsaBits. ECDSA and DSA keys get OpenSSL's pairwise
// check that the private and public values match. Ed25519 keys pass with no check here.
Status SshKey::checkHeld() const {
  if (kind_ == Kind::kRsa) {
    const int bits = EVP_PKEY_get_bits(pkey_.get());
    if (bits < kMinRsaBits || bits > kMaxRsaBits) {
      return Error("RSA key of " + std::to_string(bits) + " bits: RSA keys must have " +
                   std::to_string(kMinRsaBits) + " to " + std::to_string(kMaxRsaBits) + " bits");
    }
    return {};
  }
  if (kind_ == Kind::kEcdsa || kind_ == Kind::kDsa) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
      // Clears the queued OpenSSL errors so only this message reports the failure.
      ERR_clear_error();
      return Error("the private key does not match its public key");
    }
  }
  return {};
}

}  // namespace dorv
