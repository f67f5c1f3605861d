#!/usr/bin/env zsh
# Prints, one per line, the words zsh's completion system offers for the
# command line "$2" (completed at its end), with the directory "$1" first in
# fpath. An interactive zsh runs on a pseudo-terminal; compadd is wrapped to
# print what it is given. Markers are written split in the commands ("<re""ady>")
# so that only their output, never the terminal's echo, matches; the line is
# typed only once the prompt is up, when the line editor (not the terminal's
# line discipline) reads the keys.
zmodload zsh/zpty || exit 1
dir=$1 line=$2
zpty z env TERM=xterm zsh -f -i
zpty -w z "PROMPT='<pr''ompt>'; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -A __hits "$@"
  local m="<""cand>"
  (( $#__hits )) && print -rl -- ${__hits/#/$m} >/dev/tty
  builtin compadd "$@"
}'
zpty -w z "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no"
zpty -w z 'print -r -- "<re""ady>"'
zpty -r z out '*<ready>*<prompt>*' || exit 1
zpty -n -w z "$line"$'\t'
zpty -w z $'\C-e\C-u''print -r -- "<do""ne>"'
zpty -r z out '*<done>*<prompt>*' || exit 1
print -r -- "$out" | tr -d '\r' | sed -n 's/.*<cand>\(.*\)$/\1/p' | sort -u
zpty -d z
