# bash completion for dorv                                   -*- shell-script -*-

_dorv() {
  local cur prev words cword
  _init_completion || return

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'register login logout whoami list ls view show get read
      code run git-credential ssh agent setup doctor git-signing version help --version --help -h' -- "$cur"))
    return
  fi

  local options=
  case ${words[1]} in
    register) options='--server' ;;
    list | ls) options='--json' ;;
    code) ((cword == 2)) && options='--json' ;;
    git-credential) ((cword == 2)) && options='get store erase' ;;
    run)
      # Options up to "--" or the command; then the command's own words.
      local i
      for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
          --env | --env-file) ((i++)) ;;
          --) return ;;
          -*) ;;
          *) return ;;
        esac
      done
      case $prev in
        --env) return ;;
        --env-file)
          _filedir
          return
          ;;
      esac
      options='--env --env-file'
      ;;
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
      # The field comes first (after -n or --json); the record's words after it.
      local i field=2
      for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
          -n | --no-newline | --json) field=$((i + 1)) ;;
          *) break ;;
        esac
      done
      ((cword == field)) && options='--json -n --no-newline id title type url username password privateKey notes'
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
