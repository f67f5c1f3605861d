#!/usr/bin/env bash
# Installs every Debian package dorv needs (idempotent, non-interactive) and
# builds the program and the development vault in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config clang-format clang libclang-rt-14-dev
  libsodium-dev libssl-dev libbotan-2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libutf8proc-dev libfmt-dev libcpp-httplib-dev libsqlite3-dev libgtest-dev
  openssh-client openssh-server systemd curl argon2 python3 python3-nacl openssl
  scdoc man-db bash-completion zsh fish git dpkg-dev file
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # env carries DEBIAN_FRONTEND through sudo, which would otherwise drop it.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The same options as test.sh's normal build, so that the test command finds
# what is built here up to date. Only the programs the demo runs are built
# here (the client, the development vault, the man page); test.sh builds the
# tests and benchmarks.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON -DDORV_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target dorv dorv-vault manpage
