# bash completion for chexflash and chexflash-gang.
# Installed as share/bash-completion/completions/chexflash and, the same file,
# as .../chexflash-gang (bash-completion loads a command's completion by its
# name); to try it from the source tree: source completion/chexflash.bash

# _chexflash_value OPTION COMMANDS: completes the value of OPTION into
# COMPREPLY, COMMANDS being the words -c takes; 1 when OPTION is not one of these.
_chexflash_value() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    case $1 in
        -c) mapfile -t COMPREPLY < <(compgen -W "$2" -- "$cur") ;;
        -s) mapfile -t COMPREPLY < <(compgen -W '9600 19200 38400 57600 115200' -- "$cur") ;;
        -f)
            # chex files, and folders to look into
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -X '!*.chex' -- "$cur"; compgen -d -- "$cur")
            ;;
        --log)
            # the file the run records are appended to
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        *) return 1 ;;
    esac
    return 0
}

# _chexflash_ports LISTER: the ports LISTER --list-ports finds ("NAME" or
# "NAME -> DEVICE" per line); any other path (a simulated board's link, a
# folder to watch) as a file name.
_chexflash_ports() {
    local cur=${COMP_WORDS[COMP_CWORD]} name arrow device
    local -a ports=()
    while read -r name arrow device; do
        [[ -n $name ]] && ports+=("$name")
        [[ $arrow == '->' && -n $device ]] && ports+=("$device")
    done < <("$1" --list-ports 2>/dev/null)
    mapfile -t COMPREPLY < <(compgen -W "${ports[*]}" -- "$cur")
    if ((${#COMPREPLY[@]} == 0)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_chexflash() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    _chexflash_value "$prev" 'write verify flood' && return 0
    if [[ $prev == -p ]]; then
        _chexflash_ports "${1:-chexflash}"
        return 0
    fi
    mapfile -t COMPREPLY < <(compgen -W '-c -f -p -s --log --help --version --list-ports' -- "$cur")
    return 0
}

_chexflash_gang() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    _chexflash_value "$prev" 'write verify write,verify' && return 0
    # Values that only the user knows.
    case $prev in --expect-sha256 | --meta | --retries | --time-limit) return 0 ;; esac
    if [[ $prev == --out ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-c -f -s --out --log --expect-sha256 --meta --retries --time-limit --all --watch --help --version' -- "$cur")
        return 0
    fi
    # Ports: chexflash beside the gang lists them, or the one on PATH.
    local lister
    lister=$(dirname -- "$(type -P "${1:-chexflash-gang}" 2>/dev/null || echo "${1:-chexflash-gang}")")/chexflash
    [[ -x $lister ]] || lister=chexflash
    _chexflash_ports "$lister"
    return 0
}
complete -F _chexflash chexflash
complete -F _chexflash_gang chexflash-gang
