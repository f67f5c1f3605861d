// Private key text: PEM forms through OpenSSL, the OpenSSH container here.
#include <openssl/pem.h>

#include <botan/ffi.h>

#include <climits>
#include <cstring>

#include "base64.h"
#include "openssl_util.h"
#include "shared_library.h"
#include "ssh_key.h"
#include "text.h"

namespace dorv {
namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};

Error passphraseRequired() {
  return Error("this private key is passphrase protected").withKind(kPassphraseRequired);
}

struct PemPassphrase {
  const SecureBytes* passphrase;
  bool asked = false;
};

int pemPassphraseCallback(char* buf, int size, int, void* user) {
  auto* state = static_cast<PemPassphrase*>(user);
  state->asked = true;
  if (state->passphrase == nullptr) return -1;
  const auto length =
      std::min<std::size_t>(state->passphrase->size(), static_cast<std::size_t>(size));
  std::memcpy(buf, state->passphrase->data(), length);
  return static_cast<int>(length);
}

Result<SshKey> parsePem(std::string_view text, const SecureBytes* passphrase) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  PemPassphrase state{passphrase};
  ERR_clear_error();
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPassphraseCallback, &state));
  if (!pkey) {
    if (state.asked && passphrase == nullptr) {
      ERR_clear_error();
      return passphraseRequired();
    }
    // OpenSSL's own codes ("error:1E08010C:DECODER routines::unsupported")
    // tell a user nothing; what they can act on is said here.
    ERR_clear_error();
    if (state.asked) return Error("could not decrypt the private key (wrong passphrase?)");
    return Error("not a private key in PEM or OpenSSH form");
  }
  return SshKey::fromPkey(pkey.get());
}

// The bytes of the base64 body between the OpenSSH armour lines. With the
// cipher "none" they hold the private key itself, so both the base64 text
// and the decoded bytes are wiped when released.
Result<SecureBytes> openSshBody(std::string_view text) {
  const auto begin = text.find(kOpenSshBegin);
  const auto end = text.find(kOpenSshEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return Error("malformed OpenSSH private key armour");
  }
  const std::string_view armoured =
      text.substr(begin + kOpenSshBegin.size(), end - begin - kOpenSshBegin.size());
  Result<SecureBytes> body = standardBase64DecodeSecret(armoured);
  if (!body) return Error::wrap("malformed OpenSSH private key: bad base64", body.error());
  return body;
}

struct CipherSpec {
  std::string_view name;
  const char* openssl;
  std::size_t keyLength, ivLength, tagLength;
};
constexpr CipherSpec kCiphers[] = {
    {"aes256-ctr", "AES-256-CTR", 32, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 0},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 0},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16},
};

// Botan serves dorv one function, bcrypt-pbkdf for passphrase-protected
// OpenSSH keys: it is loaded with the first such key (through its C
// interface), not at every start.
Status bcryptPbkdf(const SecureBytes& passphrase, std::string_view salt, std::uint32_t rounds,
                   SecureBytes& out) {
  using Pwdhash = decltype(botan_pwdhash);
  struct Loaded {
    Status status;
    Pwdhash* pwdhash = nullptr;
  };
  static const Loaded botan = [] {
    Loaded loaded;
    Result<SharedLibrary> library = SharedLibrary::open(DORV_BOTAN_SONAME);
    loaded.status =
        library ? library->function("botan_pwdhash", loaded.pwdhash) : Status(library.error());
    return loaded;
  }();
  if (!botan.status) return botan.status;
  // A passphrase length of 0 means "up to the first NUL" to Botan: an empty
  // passphrase is the empty C string the buffer's zero byte makes.
  const int rc = botan.pwdhash("Bcrypt-PBKDF", rounds, 0, 0, out.data(), out.size(),
                               reinterpret_cast<const char*>(passphrase.data()), passphrase.size(),
                               reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size());
  if (rc != 0) return Error("Botan error " + std::to_string(rc));
  return {};
}

Result<SecureBytes> decryptSection(const CipherSpec& cipher, std::string_view kdfOptions,
                                   const SecureBytes& passphrase, std::string_view encrypted,
                                   std::string_view tag) {
  WireReader options(kdfOptions);
  auto salt = options.string();
  auto rounds = options.u32();
  if (!salt || !rounds || *rounds == 0) {
    return Error("malformed OpenSSH private key: bad KDF options");
  }
  if (*rounds > kMaxBcryptRounds) {
    return Error("the private key asks for " + std::to_string(*rounds) +
                 " bcrypt rounds, more than the limit of " + std::to_string(kMaxBcryptRounds));
  }
  SecureBytes material(cipher.keyLength + cipher.ivLength);
  if (Status s = bcryptPbkdf(passphrase, *salt, *rounds, material); !s) {
    return Error::wrap("could not derive the key decryption key", s.error());
  }
  const unsigned char* key = material.data();
  const unsigned char* iv = material.data() + cipher.keyLength;

  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> algorithm(
      EVP_CIPHER_fetch(nullptr, cipher.openssl, nullptr), EVP_CIPHER_free);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!algorithm || !ctx) return Error("cipher " + std::string(cipher.name) + " is not available");
  if (encrypted.size() % 16 != 0) return Error("malformed OpenSSH private key: bad length");
  if (EVP_DecryptInit_ex2(ctx.get(), algorithm.get(), nullptr, nullptr, nullptr) != 1) {
    return Error("could not start " + std::string(cipher.name));
  }
  if (cipher.tagLength > 0) {
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(cipher.ivLength),
                        nullptr);
  }
  EVP_DecryptInit_ex2(ctx.get(), nullptr, key, iv, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  SecureBytes plain(encrypted.size());
  int outLength = 0, finalLength = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &outLength,
                        reinterpret_cast<const unsigned char*>(encrypted.data()),
                        static_cast<int>(encrypted.size())) != 1) {
    return Error("could not decrypt the private key (wrong passphrase?)");
  }
  if (cipher.tagLength > 0) {
    std::string tagCopy(tag);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagCopy.size()),
                        tagCopy.data());
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + outLength, &finalLength) != 1) {
    return Error("could not decrypt the private key (wrong passphrase?)");
  }
  return plain;
}

Result<SshKey> parseOpenSsh(std::string_view text, const SecureBytes* passphrase) {
  Result<SecureBytes> body = openSshBody(text);
  if (!body) return body.error();
  if (!body->view().starts_with(kOpenSshMagic)) {
    return Error("malformed OpenSSH private key: bad magic");
  }
  WireReader in(body->view().substr(kOpenSshMagic.size()));
  auto cipherName = in.string(), kdfName = in.string(), kdfOptions = in.string();
  auto count = in.u32();
  auto publicBlob = in.string();
  auto section = in.string();
  if (!cipherName || !kdfName || !kdfOptions || !count || !publicBlob || !section) {
    return Error("malformed OpenSSH private key: truncated");
  }
  if (*count != 1) return Error("OpenSSH private keys holding several keys are not supported");
  {
    WireReader pub(*publicBlob);
    auto type = pub.string();
    if (type && type->rfind("sk-", 0) == 0)
      return Error("hardware-backed (sk-) keys are not supported");
  }

  SecureBytes plain;
  if (*cipherName == "none") {
    if (*kdfName != "none") return Error("malformed OpenSSH private key: KDF without cipher");
    plain = SecureBytes(section->data(), section->size());
  } else {
    const CipherSpec* cipher = nullptr;
    for (const auto& c : kCiphers) {
      if (c.name == *cipherName) cipher = &c;
    }
    if (cipher == nullptr) return Error("unsupported cipher " + shownName(*cipherName));
    if (*kdfName != "bcrypt") return Error("unsupported KDF " + shownName(*kdfName));
    if (passphrase == nullptr) return passphraseRequired();
    const std::string_view tag = in.rest().substr(0, cipher->tagLength);
    if (tag.size() != cipher->tagLength) return Error("malformed OpenSSH private key: missing tag");
    Result<SecureBytes> decrypted =
        decryptSection(*cipher, *kdfOptions, *passphrase, *section, tag);
    if (!decrypted) return decrypted.error();
    plain = std::move(*decrypted);
  }

  WireReader priv(plain.view());
  auto check1 = priv.u32(), check2 = priv.u32();
  if (!check1 || !check2 || *check1 != *check2) {
    return Error("could not decrypt the private key (wrong passphrase?)");
  }
  auto type = priv.string();
  if (!type) return Error("malformed OpenSSH private key: truncated");
  Result<SshKey> key = readPrivateFields(*type, priv);
  if (!key) return key.error();
  if (key->publicBlob() != *publicBlob)
    return Error("the private key does not match its public key");
  auto comment = priv.string();
  if (!comment) return Error("malformed OpenSSH private key: truncated");
  std::string_view padding = priv.rest();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != i + 1) {
      return Error("malformed OpenSSH private key: bad padding");
    }
  }
  return key;
}

}  // namespace

Result<SshKey> parsePrivateKey(std::string_view text, const SecureBytes* passphrase) {
  Result<SshKey> key = text.find(kOpenSshBegin) != std::string_view::npos
                           ? parseOpenSsh(text, passphrase)
                       : text.find("-----BEGIN ") == std::string_view::npos
                           ? Result<SshKey>(Error("no private key found"))
                           : parsePem(text, passphrase);
  if (!key) return key;
  if (Status s = key->checkHeld(); !s) return s.error();
  return key;
}

}  // namespace dorv
