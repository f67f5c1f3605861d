# fish completion for dorv

set -l commands register login logout whoami list ls view show get read code run git-credential ssh agent setup doctor git-signing sync version help

complete -c dorv -f
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a register -d 'Create an account'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a login -d 'Log in to the vault'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a logout -d 'Forget the session and the device key'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a whoami -d 'Show the logged-in account'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a 'list ls' -d 'List the records'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a 'view show get' -d 'Decrypt and show a record'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a read -d 'Print one field of a record for a script'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a code -d 'Print the current one-time code of a record'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a run -d 'Run a program with vault values in its environment'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a git-credential -d 'Git credential helper'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a ssh -d 'Connect with a vault key'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a agent -d 'Run an SSH agent serving the vault keys'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a setup -d 'Install the agent as a user service'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a sync -d 'Fetch the listing into its local copy'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check the whole chain and say what to fix'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a git-signing -d 'Sign git commits with a vault key'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the usage'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'
complete -c dorv -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Print the usage'

complete -c dorv -n "__fish_seen_subcommand_from register login" -l server -x -d 'Vault service URL'
complete -c dorv -n "__fish_seen_subcommand_from list ls" -l json -d 'The listing as JSON'
complete -c dorv -n "__fish_seen_subcommand_from run; and not contains -- -- (commandline -opc)" -l env -x -d 'NAME=dorv://QUERY/FIELD'
complete -c dorv -n "__fish_seen_subcommand_from run; and not contains -- -- (commandline -opc)" -l env-file -r -F -d 'A dotenv file of variables'
complete -c dorv -n "__fish_seen_subcommand_from git-credential; and test (count (commandline -opc)) -eq 2" -a 'get store erase' -d 'Action'
complete -c dorv -n "__fish_seen_subcommand_from code; and __fish_dorv_options_only" -l json -d 'The code and its seconds left, as JSON'
complete -c dorv -n "__fish_seen_subcommand_from login" -l key -d 'Log in with this device key'
complete -c dorv -n "__fish_seen_subcommand_from ssh; and not contains -- -- (commandline -opc)" -l ttl -x -d 'Seconds the key stays in the agent'
complete -c dorv -n "__fish_seen_subcommand_from agent" -l refresh -x -d 'Seconds between reloads'
complete -c dorv -n "__fish_seen_subcommand_from agent setup" -l bind-hosts -d 'Vault keys sign only for their own hosts'
# True while the command line holds only options after the command word: the
# listing copy's (--max-age with its value, --online) and the words given.
function __fish_dorv_options_only
    set -l value 0
    for token in (commandline -opc)[3..-1]
        if test $value = 1
            set value 0
        else if test "$token" = --max-age
            set value 1
        else if not string match -q -- '--max-age=*' $token
            contains -- $token --online $argv; or return 1
        end
    end
end
complete -c dorv -n "__fish_seen_subcommand_from list ls run; or __fish_seen_subcommand_from read code; and __fish_dorv_options_only" -l max-age -x -d 'Use a listing copy younger than this'
complete -c dorv -n "__fish_seen_subcommand_from list ls run; or __fish_seen_subcommand_from read code; and __fish_dorv_options_only" -l online -d 'Never use the listing copy'
complete -c dorv -n "__fish_seen_subcommand_from read; and __fish_dorv_options_only -n --no-newline --json" -l json -d 'The whole record as JSON'
complete -c dorv -n "__fish_seen_subcommand_from read; and __fish_dorv_options_only -n --no-newline --json" -s n -l no-newline -d 'No line feed after the value'
complete -c dorv -n "__fish_seen_subcommand_from read; and __fish_dorv_options_only -n --no-newline --json" -a 'id title type url username password privateKey notes' -d 'Field'
complete -c dorv -n "__fish_seen_subcommand_from git-signing" -l local -d 'The current repository configuration'
complete -c dorv -n "__fish_seen_subcommand_from git-signing" -l off -d 'Remove the settings dorv made'
