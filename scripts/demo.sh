#!/usr/bin/env bash
# The demo: installs and builds dorv (through setup.sh), starts the development
# vault on loopback, registers a demo account, adds a few records as another
# client of the vault would, and shows them with dorv. Everything it makes
# lives in demo-files/ of the checkout; nothing keeps running afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

root="$(pwd)"
demo="$root/demo-files"
rm -rf "$demo"
mkdir -p "$demo/home"
chmod 700 "$demo"
export HOME="$demo/home"
unset XDG_CONFIG_HOME DORV_SERVER
dorv="$root/build/dorv"
vault="$root/build/dorv-vault"
port="${DORV_DEMO_PORT:-8111}"
server="http://127.0.0.1:$port"

"$vault" serve --port "$port" --db "$demo/vault.db" 2>"$demo/vault.log" &
vault_pid=$!
trap 'kill "$vault_pid" 2>/dev/null; wait "$vault_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "listening" "$demo/vault.log" 2>/dev/null && break
  sleep 0.1
done

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

step "dorv register --server $server   (answers fed on standard input)"
printf 'demo\ndemo account password\ndemo master password\ndemo master password\n' |
  "$dorv" register --server "$server"

config="$HOME/.config/dorv/config.json"
add() { "$vault" add-record --db "$demo/vault.db" --config "$config" "$@" >/dev/null; }

cat >"$demo/bank.json" <<'JSON'
{"username": "demo@example.com", "password": "correct horse battery staple", "url": "https://bank.example", "notes": "security questions: none"}
JSON
add --type login --title "Example Bank" --url https://bank.example --payload-file "$demo/bank.json"

cat >"$demo/note.json" <<'JSON'
{"content": "Wi-Fi at the office: dorv-guest / 4f9d-22a1"}
JSON
add --type note --title "Office Wi-Fi" --payload-file "$demo/note.json"

ssh-keygen -q -t ed25519 -N "" -C "demo@dorv" -f "$demo/id_demo"
python3 - "$demo/id_demo" "$demo/ssh.json" <<'PY'
import json, sys
key = open(sys.argv[1]).read()
pub = open(sys.argv[1] + ".pub").read().strip()
json.dump({"user": "deploy", "hostname": "web.example", "port": "22", "privateKey": key,
           "publicKey": pub, "alias": "web", "options": [{"k": "ForwardAgent", "v": "no"}]},
          open(sys.argv[2], "w"))
PY
add --type ssh_key --title "Web server" --payload-file "$demo/ssh.json"

step "dorv whoami"
"$dorv" whoami
step "dorv list"
"$dorv" list
step "dorv view bank"
"$dorv" view bank
step "dorv view web server"
"$dorv" view web server

printf '\nThe demo files (vault database, its request log, the demo HOME with config.json) are in %s\n' "$demo"
