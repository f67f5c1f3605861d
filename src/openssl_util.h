// RAII owners and small helpers over OpenSSL 3 handles.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

namespace dorv {

// BN_clear_free zeroes the number before freeing it, so private key parts held in a BnPtr do not
// stay in freed memory.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// A key of `algorithm` ("RSA", "EC", ...) from the parameters in `bld`;
// `selection` is EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY. Null on failure.
inline PkeyPtr pkeyFromParams(const char* algorithm, OSSL_PARAM_BLD* bld, int selection) {
  // Each handle is owned from the moment it is made, so every failing return below frees both
  // params and ctx; only the key made by EVP_PKEY_fromdata passes to the caller.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

// BN_bin2bn reads the bytes as an unsigned big-endian number; a null BnPtr means it could not
// allocate.
inline BnPtr bnFromBytes(std::string_view bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// Big-endian magnitude of a BIGNUM (private values: wipe the result after use).
inline std::string bnBytes(const BIGNUM* bn) {
  // BN_num_bytes gives the minimal length, so leading zero bytes are dropped (0x00ff gives one
  // byte) and zero gives an empty string.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The newest OpenSSL error as text, or `fallback`.
inline std::string opensslError(const std::string& fallback) {
  // ERR_get_error removes one code from this thread's error queue; ERR_clear_error then empties
  // the rest so a later call does not report stale errors.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  // ERR_error_string_n truncates to the buffer and NUL-terminates it, so at most 255 characters
  // are returned.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace dorv
