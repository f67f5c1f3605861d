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
pids=($!)
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  if [ -n "${SSH_AGENT_PID:-}" ]; then ssh-agent -k >/dev/null 2>&1 || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT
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

# A real sshd on loopback stands in for the web server, accepting the demo key.
ssh-keygen -q -t ed25519 -N "" -C "demo@dorv" -f "$demo/id_demo"
ssh-keygen -q -t ed25519 -N "" -f "$demo/sshd_host_key"
cp "$demo/id_demo.pub" "$demo/authorized_keys"
ssh_port="${DORV_DEMO_SSH_PORT:-2222}"
cat >"$demo/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $demo/sshd_host_key
PidFile $demo/sshd.pid
AuthorizedKeysFile $demo/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
LogLevel ERROR
EOF
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
/usr/sbin/sshd -D -e -f "$demo/sshd_config" 2>"$demo/sshd.log" &
pids+=($!)

python3 - "$demo/id_demo" "$demo/ssh.json" "$ssh_port" "$(id -un)" <<'PY'
import json, sys
key = open(sys.argv[1]).read()
pub = open(sys.argv[1] + ".pub").read().strip()
json.dump({"user": sys.argv[4], "hostname": "127.0.0.1", "port": sys.argv[3], "privateKey": key,
           "publicKey": pub, "alias": "web",
           "options": [{"k": "StrictHostKeyChecking", "v": "no"},
                       {"k": "UserKnownHostsFile", "v": "/dev/null"},
                       {"k": "LogLevel", "v": "ERROR"}]},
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

# dorv ssh: the key goes into your own ssh-agent for the length of one ssh run.
eval "$(ssh-agent -s)" >/dev/null
step "dorv ssh web -- echo hello from the web server"
"$dorv" ssh web -- echo hello from the web server
step "ssh-add -l   (the key left the agent when ssh ended)"
ssh-add -l || true

# dorv agent: every vault SSH key on its own socket, with host entries for ssh.
export XDG_RUNTIME_DIR="$demo/runtime"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
step "dorv setup   (writes the systemd user unit and the Include line)"
"$dorv" setup
step "dorv agent --refresh 0 &"
"$dorv" agent --refresh 0 &
pids+=($!)
for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/dorv-agent.sock" ] && break; sleep 0.1; done
sleep 0.5
step "SSH_AUTH_SOCK=\$XDG_RUNTIME_DIR/dorv-agent.sock ssh-add -l"
SSH_AUTH_SOCK="$XDG_RUNTIME_DIR/dorv-agent.sock" ssh-add -l
step "cat \$XDG_RUNTIME_DIR/dorv/conf.d/hosts.conf"
cat "$XDG_RUNTIME_DIR/dorv/conf.d/hosts.conf"
step "ssh -F ~/.ssh/config web echo hello through dorv agent   (no SSH_AUTH_SOCK: the host entry names the agent)"
SSH_AUTH_SOCK= ssh -F "$HOME/.ssh/config" web echo hello through dorv agent

printf '\nThe demo files (vault database, its request log, the demo HOME with config.json) are in %s\n' "$demo"
