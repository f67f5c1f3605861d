#!/usr/bin/env bash
# Makes the fuzzers' seed corpora with the real tools: ssh-keygen writes keys
# of every type and text form, ssh-add and ssh-keygen -Y sign send their
# requests to a recording agent, and the JSON seeds are the formats the
# client reads. Run from anywhere; it rewrites testdata/fuzz/*/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for d in private_key agent_request json_readers text; do
  rm -rf "${here:?}/$d"
  mkdir -p "$here/$d"
done

# Private keys: every type, every form ssh-keygen writes, plain and protected.
n=0
for recipe in "rsa 2048" "dsa 1024" "ecdsa 256" "ecdsa 384" "ecdsa 521" "ed25519 0"; do
  set -- $recipe
  for format in openssh PEM PKCS8; do
    [ "$1" = ed25519 ] && [ "$format" != openssh ] && continue
    for pass in "" "secret phrase"; do
      n=$((n + 1))
      args=(-q -t "$1" -N "$pass" -C "seed$n" -f "$work/key$n")
      [ "$2" != 0 ] && args+=(-b "$2")
      [ "$format" != openssh ] && args+=(-m "$format")
      ssh-keygen "${args[@]}"
      cp "$work/key$n" "$here/private_key/$1-$2-$format${pass:+-pass}"
    done
  done
done
ssh-keygen -q -t ed25519 -N "secret phrase" -Z aes256-gcm@openssh.com -f "$work/gcm"
cp "$work/gcm" "$here/private_key/ed25519-aes256-gcm"

# Agent requests: whatever ssh-add and ssh-keygen -Y sign send, one file each.
ssh-keygen -q -t ed25519 -N "" -f "$work/signer"
python3 - "$work/agent.sock" "$here/agent_request" "$work/signer.pub" <<'PY' &
import base64, os, socket, struct, sys
path, out, pub = sys.argv[1], sys.argv[2], sys.argv[3]
blob = base64.b64decode(open(pub).read().split()[1])
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen(8)
count = 0
while True:
    conn, _ = server.accept()
    with conn:
        while True:
            head = conn.recv(4, socket.MSG_WAITALL)
            if len(head) < 4:
                break
            body = conn.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)
            count += 1
            open(os.path.join(out, "request%02d-%d" % (count, body[0])), "wb").write(body)
            if body[0] == 11:  # identities: the signer's key, so that sign requests follow
                reply = bytes([12]) + struct.pack(">I", 1)
                reply += struct.pack(">I", len(blob)) + blob + struct.pack(">I", 4) + b"seed"
            elif body[0] == 13:  # a sign request: any answer ends ssh-keygen's part
                reply = bytes([5])
            else:
                reply = bytes([6])
            conn.sendall(struct.pack(">I", len(reply)) + reply)
PY
agent=$!
for _ in $(seq 50); do [ -S "$work/agent.sock" ] && break; sleep 0.1; done
export SSH_AUTH_SOCK="$work/agent.sock"
ssh-add -l >/dev/null 2>&1 || true
ssh-add -L >/dev/null 2>&1 || true
for key in "$work"/key*; do
  case "$key" in *.pub) continue ;; esac
  grep -q ENCRYPTED "$key" 2>/dev/null && continue
  ssh-keygen -y -P "" -f "$key" >/dev/null 2>&1 || continue
  ssh-add -q "$key" 2>/dev/null || true
  ssh-add -q -t 60 "$key" 2>/dev/null || true
  ssh-add -q -d "$key.pub" 2>/dev/null || true
done
ssh-add -D >/dev/null 2>&1 || true
printf '#!/bin/sh\necho pw\n' >"$work/askpass"
chmod +x "$work/askpass"
SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh-add -x >/dev/null 2>&1 || true
SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh-add -X >/dev/null 2>&1 || true
echo data >"$work/data"
ssh-keygen -Y sign -f "$work/signer.pub" -n file "$work/data" >/dev/null 2>&1 || true
kill "$agent"

# JSON: the configuration, a listing page and record payloads.
cat >"$here/json_readers/config.json" <<'JSON'
{
  "server": "http://127.0.0.1:8111",
  "username": "alice",
  "token": "t0k3n",
  "tokenExpiresAt": "2026-12-16T10:00:00Z",
  "userPriv": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  "masterPub": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
}
JSON
cat >"$here/json_readers/listing.json" <<'JSON'
{"items": [{"id": "0b1c", "type": "ssh_key", "title": "Web", "url": "", "iconUrl": "", "folderId": "", "nonce": "AAAA", "ciphertext": "AAAA", "epoch": 7}], "meta": {"total": 1, "page": 1, "lastPage": 1}}
JSON
cat >"$here/json_readers/payload.json" <<'JSON'
{"hostname": " web.example ", "user": "deploy", "port": "2222", "alias": "web", "privateKey": "", "options": [{"k": "ServerAliveInterval", "v": "30"}, {"k": "Compression"}, 3, "x"], "notes": "a\nb", "n": 1e6}
JSON
printf 'null' >"$here/json_readers/null.json"

# Text: base64, times, titles.
printf 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' >"$here/text/base64"
printf '2026-12-16T10:00:00.123+01:00' >"$here/text/rfc3339"
printf 'Prod Web (EU) \xc3\x9cn\xc3\xafx' >"$here/text/title"
printf '/home/a b%%h/x"y' >"$here/text/path"
