# bash completion for quorvel-convert: its options, taken from its own --help, so that they are
# always those of the program installed; folders after -o, files after --files-from (or -) and
# --report, a thread count after -j, and otherwise folders and OpenEXR files (*.exr, in any case).
_quorvel_convert() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n'
    # Each option line of --help: "  -o,--output-dir DIR   ...", the value's kind after the names.
    local help
    help=$("${COMP_WORDS[0]}" --help 2>/dev/null | sed -n 's/^  \(-[^ ]*\)\( [A-Z]\{1,\}\)\{0,1\}  .*/\1\2/p; s/^  \(-[^ ]*\)\( [A-Z]\{1,\}\)\{0,1\}$/\1\2/p')
    local line names kind=
    if [[ $prev == -* ]]; then
        for line in $help; do
            names=${line%% *}
            [[ ,$names, == *,"$prev",* && $line == *" "* ]] && kind=${line##* }
        done
    fi
    case $kind in
    DIR)
        COMPREPLY=($(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        return ;;
    FILE)
        COMPREPLY=($(compgen -f -- "$cur"))
        [[ $prev == --files-from && ( -z $cur || $cur == - ) ]] && COMPREPLY+=(-)
        compopt -o filenames 2>/dev/null
        return ;;
    N)
        COMPREPLY=($(compgen -W "$(seq 0 "$(nproc 2>/dev/null || echo 1)")" -- "$cur"))
        return ;;
    ?*)
        return ;;  # a value of another kind: nothing to offer
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(for line in $help; do echo "${line%% *}"; done | tr ',' '\n')" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -d -- "$cur"; compgen -f -X '!*.[eE][xX][rR]' -- "$cur"))
    compopt -o filenames 2>/dev/null
}
complete -F _quorvel_convert quorvel-convert
