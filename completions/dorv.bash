# bash completion for dorv                                   -*- shell-script -*-

_dorv() {
  local cur prev words cword
  _init_completion || return

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'register login logout whoami list ls view show get read
      code run git-credential ssh agent setup doctor git-signing sync version help --version --help -h' -- "$cur"))
    return
  fi

  # The listing copy's options come first: the index of the word after them.
  local after=2
  while ((after < cword)); do
    case ${words[after]} in
      --online | --max-age=*) ((after++)) ;;
      --max-age) ((after += 2)) ;;
      *) break ;;
    esac
  done
  local copy='--max-age --online'

  local options=
  case ${words[1]} in
    register) options='--server' ;;
    list | ls) options="--json $copy" ;;
    code) ((cword == after)) && options="--json $copy" ;;
    git-credential) ((cword == 2)) && options='get store erase' ;;
    run)
      # Options up to "--" or the command; then the command's own words.
      local i
      for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
          --env | --env-file | --max-age) ((i++)) ;;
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
      options="--env --env-file $copy"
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
      # The field comes first (after the copy's options, then -n or --json);
      # the record's words after it.
      local i field=$after
      for ((i = after; i < cword; i++)); do
        case ${words[i]} in
          -n | --no-newline | --json) field=$((i + 1)) ;;
          *) break ;;
        esac
      done
      ((field == after)) || copy=
      ((cword == field)) && options="--json -n --no-newline ${copy:+$copy }id title type url username password privateKey notes"
      ;;
    agent) options='--refresh --bind-hosts' ;;
    setup) options='--bind-hosts' ;;
    git-signing) options='--local --off' ;;
  esac
  case $prev in
    --server | --ttl | --refresh | --max-age) return ;; # a value: nothing to offer
  esac
  [[ -n $options ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
} &&
  complete -F _dorv dorv

# ex: filetype=sh
