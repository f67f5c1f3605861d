#!/usr/bin/env bash
# Installs the build with `cmake --install` into a temporary prefix and builds
# the .deb with cpack, then checks what each holds: the binary, the man page
# and the three completions, nothing else (and the link
# git-credential-dorv to the binary); the package's Depends as
# dpkg-shlibdeps found them.
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

want_files=(
  bin/dorv
  share/bash-completion/completions/dorv
  share/fish/vendor_completions.d/dorv.fish
  share/man/man1/dorv.1
  share/zsh/vendor-completions/_dorv
)

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
got=$(cd "$tmp/prefix" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${want_files[@]}")
if [ "$got" != "$want" ]; then
  echo "cmake --install put in place:" >&2
  echo "$got" >&2
  echo "want:" >&2
  echo "$want" >&2
  exit 1
fi
[ "$(readlink "$tmp/prefix/bin/git-credential-dorv")" = dorv ] ||
  { echo "cmake --install put no link git-credential-dorv -> dorv in bin" >&2; exit 1; }
"$tmp/prefix/bin/dorv" --version | grep -q '^dorv [0-9]' || { echo "installed dorv does not run" >&2; exit 1; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb")
got=$(awk '$1 !~ /^[dl]/ {print $NF}' <<<"$contents" | sed 's|^\./usr/||' | sort)
grep -q '^l.* \./usr/bin/git-credential-dorv -> dorv$' <<<"$contents" ||
  { echo "the package has no link git-credential-dorv -> dorv" >&2; exit 1; }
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
