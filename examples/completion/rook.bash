# bash completion for rook: options, command words, key names from the store
# daemon, import files and environment names for save.
#
# Source it from ~/.bashrc, or install it as
# /usr/share/bash-completion/completions/rook.

# Keys of the store starting with $1, one per line (nothing when the daemon
# is down; -q keeps its messages off the terminal).
_rook_keys() {
    local cmd=$1 prefix=$2
    "$cmd" -q list "$prefix" 2>/dev/null | while IFS= read -r line; do
        printf '%s\n' "${line%%=*}"
    done
}

_rook() {
    local cur prev words cword
    _init_completion -n = 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local options="-e -q --json"
    local commands="set get list listall version remove export import save inc desc watch wait help --version"

    # Skip the options in front of the command word.
    local i=1
    while [[ $i -lt $cword ]]; do
        case ${words[i]} in
            -e|-q|--json) ((i++)) ;;
            *) break ;;
        esac
    done
    if [[ $i -eq $cword ]]; then
        COMPREPLY=($(compgen -W "$options $commands" -- "$cur"))
        return
    fi

    local command=${words[i]} argn=$((cword - i))
    case $command in
        get|list|export|remove)
            [[ $argn -eq 1 ]] && COMPREPLY=($(compgen -W "$(_rook_keys "${words[0]}" "$cur")" -- "$cur"))
            ;;
        set|inc|desc)
            if [[ $argn -eq 1 && $cur != *=* ]]; then
                COMPREPLY=($(compgen -S = -W "$(_rook_keys "${words[0]}" "$cur")" -- "$cur"))
                compopt -o nospace 2>/dev/null
            elif [[ $command == set && $argn -eq 2 && ${words[i+1]} != *=* ]]; then
                COMPREPLY=(-)
            fi
            ;;
        import)
            if [[ $argn -eq 1 ]]; then
                COMPREPLY=($(compgen -W "--check --atomic" -- "$cur") $(compgen -f -- "$cur"))
            elif [[ $argn -eq 2 && ( $prev == --check || $prev == --atomic ) ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        save)
            [[ $argn -eq 1 ]] && COMPREPLY=($(compgen -e -- "$cur"))
            ;;
        watch|wait)
            # The key or prefix, then the options (a value follows each).
            local opts="--interval"
            [[ $command == wait ]] && opts="--timeout --interval"
            if [[ $argn -eq 1 ]]; then
                [[ $cur != *=* ]] && COMPREPLY=($(compgen -W "$(_rook_keys "${words[0]}" "$cur")" -- "$cur"))
            elif [[ $prev != --interval && $prev != --timeout ]]; then
                COMPREPLY=($(compgen -W "$opts" -- "$cur"))
            fi
            ;;
    esac
}

complete -F _rook rook
