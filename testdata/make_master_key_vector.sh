#!/usr/bin/env bash
# Regenerates master_key_vector.txt with independent tools: Debian's reference
# argon2 command (Argon2id v0x13, t=3, m=2^18 KiB, p=1, 32-byte tag), then
# SHA-512 and X25519 from Python's hashlib and PyNaCl.
# The salt is the user name's first 16 bytes: "operations-team-01" -> "operations-team-".
set -euo pipefail
password="correct horse battery staple"
tag=$(printf '%s' "$password" | argon2 "operations-team-" -id -t 3 -m 18 -p 1 -l 32 -r)
/usr/bin/python3 - "$password" "$tag" <<'PY'
import hashlib, sys
from nacl.public import PrivateKey
password, tag = sys.argv[1], bytes.fromhex(sys.argv[2])
priv = hashlib.sha512(tag).digest()[:32]
pub = bytes(PrivateKey(priv).public_key)
print("password", password)
print("username", "operations-team-01")
print("argon2id_tag", tag.hex())
print("master_priv", priv.hex())
print("master_pub", pub.hex())
PY
