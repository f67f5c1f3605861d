#!/usr/bin/env bash
# Runs the completions of bash (with bash-completion), zsh (with compinit) and
# fish for a table of command lines and compares the words each offers.
set -uo pipefail
cd "$(dirname "$0")/../.."
here=tests/completions

bash_candidates() {
  bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    source completions/dorv.bash
    COMP_LINE=$1 COMP_POINT=${#1}
    read -ra COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _dorv dorv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$1"
}
zsh_candidates() { timeout 30 zsh -f "$here/zsh_candidates.zsh" completions "$1"; }
fish_candidates() { fish --no-config -c 'source completions/dorv.fish; complete -C$argv[1]' "$1" | cut -f1; }

# line | words offered (sorted); "-" marks a word only some shells offer.
cases=(
  'dorv l|list login logout ls'
  'dorv s|setup show ssh sync'
  'dorv sy|sync'
  'dorv v|version view'
  'dorv g|get git-credential git-signing'
  'dorv git-credential |erase get store'
  'dorv git-signing --|--local --off'
  'dorv r|read register run'
  'dorv run --|--env --env-file --max-age --online'
  'dorv run --max-age 9 --env-f|--env-file'
  'dorv run --env-f|--env-file'
  'dorv read --|--json --max-age --no-newline --online'
  'dorv read --max-age 60 p|password privateKey'
  'dorv read --online --j|--json'
  'dorv read -n --j|--json'
  'dorv read p|password privateKey'
  'dorv read password w|'
  'dorv d|doctor'
  'dorv c|code'
  'dorv code --|--json --max-age --online'
  'dorv code --max-age=5 --j|--json'
  'dorv w|whoami'
  'dorv --v|--version'
  'dorv register --|--server'
  'dorv login --|--key --server'
  'dorv login --k|--key'
  'dorv ssh box --t|--ttl'
  'dorv agent --|--bind-hosts --refresh'
  'dorv setup --|--bind-hosts'
  'dorv logout --|'
  'dorv list --|--json --max-age --online'
  'dorv ls --j|--json'
)

# Each line is completed in its own process and most of that time is spent
# waiting on zsh's pseudo-terminal, so every line of every shell runs at once;
# the answers are compared afterwards in table order.
answers=$(mktemp -d)
trap 'rm -rf "$answers"' EXIT
for shell in bash zsh fish; do
  for i in "${!cases[@]}"; do
    line=${cases[i]%%|*}
    "${shell}_candidates" "$line" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//' \
      >"$answers/$shell.$i" &
  done
done
wait

status=0
for shell in bash zsh fish; do
  for i in "${!cases[@]}"; do
    row=${cases[i]}
    line=${row%%|*} want=${row#*|}
    got=$(<"$answers/$shell.$i")
    if [[ $got != "$want" ]]; then
      echo "$shell: \"$line\" offers \"$got\", want \"$want\"" >&2
      status=1
    fi
  done
done
[[ $status == 0 ]] && echo "completions: ${#cases[@]} lines in bash, zsh and fish"
exit $status
