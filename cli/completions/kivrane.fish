# SPDX-License-Identifier: MIT
# fish completion for kivrane: commands, each command's options, files. The
# names come from the tool's own help, so they stay as the tool is.
function __kivrane_commands
    kivrane --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\)  *\(.*\)/\1\t\2/p'
end

function __kivrane_options
    set -l cmd (commandline -opc)[2]
    kivrane $cmd --help 2>/dev/null | sed -n 's/^  \(-.*\)/\1/p' | sed 's/  .*//' | tr ', ' '\n\n' | grep '^-' | sort -u
end

complete -c kivrane -n '__fish_use_subcommand' -f -a '(__kivrane_commands)'
complete -c kivrane -n '__fish_use_subcommand' -f -a help -d 'describe a command, or the query language'
complete -c kivrane -n '__fish_use_subcommand' -l version -d 'print the version'
complete -c kivrane -n '__fish_seen_subcommand_from help' -f -a '(__kivrane_commands) query'
complete -c kivrane -n 'not __fish_use_subcommand; and not __fish_seen_subcommand_from help' -a '(__kivrane_options)'
complete -c kivrane -n 'not __fish_use_subcommand' -l color -x -a 'auto always never' -d 'colour JSON output'
complete -c kivrane -n 'not __fish_use_subcommand' -s j -l jobs -x -d 'worker threads'
