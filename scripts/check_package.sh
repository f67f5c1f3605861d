#!/usr/bin/env bash
# Installs the build with `cmake --install` into a temporary prefix and builds
# the .deb with cpack, then checks what each holds: the binary, the man page
# and the three completions, and the binary's second names as links to it,
# nothing else; the package's Depends as dpkg-shlibdeps found them.
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

want_files=(
  bin/dorv
  bin/dorv-ssh-keygen
  bin/git-credential-dorv
  share/bash-completion/completions/dorv
  share/fish/vendor_completions.d/dorv.fish
  share/man/man1/dorv.1
  share/zsh/vendor-completions/_dorv
)

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
got=$(cd "$tmp/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${want_files[@]}")
if [ "$got" != "$want" ]; then
  echo "cmake --install put in place:" >&2
  echo "$got" >&2
  echo "want:" >&2
  echo "$want" >&2
  exit 1
fi
"$tmp/prefix/bin/dorv" --version | grep -q '^dorv [0-9]' || { echo "installed dorv does not run" >&2; exit 1; }
for name in dorv-ssh-keygen git-credential-dorv; do
  [ "$(readlink "$tmp/prefix/bin/$name")" = dorv ] || { echo "bin/$name is not a link to dorv" >&2; exit 1; }
done

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/*.deb)
got=$(dpkg-deb -c "$deb" | awk '$1 ~ /^l/ {print $(NF-2)} $1 !~ /^[dl]/ {print $NF}' | sed 's|^\./usr/||' | sort)
if [ "$got" != "$want" ]; then
  echo "the package holds:" >&2
  echo "$got" >&2
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libsodium libcurl libssl libbotan-2 libutf8proc libfmt; do
  if ! grep -q "\(^\|, \)$library" <<<"$depends"; then
    echo "Depends lacks $library: $depends" >&2
    exit 1
  fi
done
echo "package: $(basename "$deb"); Depends: $depends"
