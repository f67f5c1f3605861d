// SSH server host keys as an agent meets them in a session binding: the
// public key blob, checked and turned into a key that verifies the server's
// signature over the session identifier, and its fingerprint for log lines.
//
// Host key types: ssh-ed25519, ecdsa-sha2-nistp256/384/521 and ssh-rsa
// (kMinRsaBits to kMaxRsaBits). Signatures: "ssh-ed25519", the ECDSA key's
// own type name (string holding mpint r, mpint s), and for RSA keys
// "rsa-sha2-256" or "rsa-sha2-512" only: SHA-1 ("ssh-rsa") and certificates
// are refused. A blob or signature with bytes past its fields is refused.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace dorv {

// Ok when `signatureBlob` (string algorithm, string signature) is a valid
// signature of `data` by the host key `hostKeyBlob`.
Status verifyHostSignature(std::string_view hostKeyBlob, std::string_view data,
                           std::string_view signatureBlob);

// "SHA256:" and the unpadded standard base64 of the blob's SHA-256, as
// ssh-keygen -l prints it.
std::string hostKeyFingerprint(std::string_view hostKeyBlob);

}  // namespace dorv
