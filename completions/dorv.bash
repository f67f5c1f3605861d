# bash completion for dorv                                   -*- shell-script -*-

_dorv() {
  local cur prev words cword
  _init_completion || return

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'register login logout whoami list ls view show get read
      ssh agent setup doctor git-signing version help --version --help -h' -- "$cur"))
    return
  fi

  local options=
  case ${words[1]} in
    register) options='--server' ;;
    login) options='--server --key' ;;
    ssh)
      # Everything after "--" belongs to ssh.
      local i
      for ((i = 2; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && return
      done
      options='--ttl --'
      ;;
    read)
      # The field comes first; the record's words after it.
      ((cword == 2)) && options='--json id title type url username password privateKey notes'
      ;;
    agent) options='--refresh --bind-hosts' ;;
    setup) options='--bind-hosts' ;;
    git-signing) options='--local --off' ;;
  esac
  case $prev in
    --server | --ttl | --refresh) return ;; # a value: nothing to offer
  esac
  [[ -n $options ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
} &&
  complete -F _dorv dorv

# ex: filetype=sh
