// Private keys made by OpenSSH's ssh-keygen, once per test process, in every
// type and text form the key parser accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ssh_key.h"

namespace dorv::testing {

struct GeneratedKey {
  std::string name;        // e.g. "ecdsa384-pem-pass"
  std::string path;        // private key file; the public key is path + ".pub"
  std::string passphrase;  // empty when unprotected
  std::string type;        // ssh-keygen -t value
};

// All generated keys (made on first use).
const std::vector<GeneratedKey>& generatedKeys();
// One unprotected OpenSSH-format key of each type, for agent tests.
std::vector<GeneratedKey> plainKeysOfEachType();
// The public key line of `path` as ssh-keygen -y prints it, without comment.
std::string sshKeygenPublic(const std::string& path, const std::string& passphrase);
// The same "type base64" text without its line feed.
std::string publicLine(const GeneratedKey& key);
// Runs ssh-keygen with arguments; returns its exit code (output discarded into `out`).
int sshKeygen(const std::vector<std::string>& args, std::string* out = nullptr);
std::string keyDirectory();
// An armoured OpenSSH private key container with one key, written field by
// field (for keys no tool makes): magic, cipher, KDF, empty KDF options, count
// 1, the public key blob, the private section.
std::string openSshContainer(std::string_view cipher, std::string_view kdf,
                             std::string_view publicBlob, std::string_view section);

// A key made by OpenSSL in memory, for tests that need no key file:
// "ED25519", "EC" with a curve ("P-256"), or "RSA" with `bits`.
SshKey opensslKey(const char* algorithm, const char* curve = nullptr, std::size_t bits = 0);
// The key as "type base64", without a line feed.
std::string keyText(const SshKey& key);

}  // namespace dorv::testing
