#!/usr/bin/python3
"""A second implementation of the vault's crypto, on PyNaCl and hashlib.

  seal PUBHEX MSGHEX                 -> sealed blob (base64url, no padding)
  open PRIVHEX BLOB                  -> opened message, hex
  record PRIVHEX PUBHEX NONCE EPOCH  -> ciphertext of stdin's bytes under the
                                        record key (base64url, no padding)
  recordkey SECRETHEX NONCE EPOCH    -> record key, hex
"""
import base64
import hashlib
import sys

from nacl.bindings import crypto_scalarmult
from nacl.public import PrivateKey, PublicKey, SealedBox
from nacl.secret import SecretBox


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def record_key(secret: bytes, nonce: str, epoch: str) -> bytes:
    return hashlib.blake2b(unb64(nonce) + epoch.encode(), key=secret, digest_size=32).digest()


def main() -> None:
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "seal":
        print(b64(SealedBox(PublicKey(bytes.fromhex(args[0]))).encrypt(bytes.fromhex(args[1]))))
    elif cmd == "open":
        print(SealedBox(PrivateKey(bytes.fromhex(args[0]))).decrypt(unb64(args[1])).hex())
    elif cmd == "record":
        secret = crypto_scalarmult(bytes.fromhex(args[0]), bytes.fromhex(args[1]))
        key = record_key(secret, args[2], args[3])
        print(b64(bytes(SecretBox(key).encrypt(sys.stdin.buffer.read()))))
    elif cmd == "recordkey":
        print(record_key(bytes.fromhex(args[0]), args[1], args[2]).hex())
    else:
        sys.exit("unknown command " + cmd)


main()
