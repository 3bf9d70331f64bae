# bash completion for chexflash-gang.
# Installed as share/bash-completion/completions/chexflash-gang; to try it
# from the source tree: source completion/chexflash-gang.bash

_chexflash_gang() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        -c)
            mapfile -t COMPREPLY < <(compgen -W 'write verify write,verify' -- "$cur")
            return 0
            ;;
        -s)
            mapfile -t COMPREPLY < <(compgen -W '9600 19200 38400 57600 115200' -- "$cur")
            return 0
            ;;
        -f)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -X '!*.chex' -- "$cur"; compgen -d -- "$cur")
            return 0
            ;;
        --out)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return 0
            ;;
        --log)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
            ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-c -f -s --out --log --all --watch --help --version' -- "$cur")
        return 0
    fi
    # Ports: those chexflash --list-ports shows (chexflash beside the gang,
    # or on PATH), and any path (simulated boards, folders to watch).
    local program=${1:-chexflash-gang} lister name arrow device
    lister=$(dirname -- "$(type -P "$program" 2>/dev/null || echo "$program")")/chexflash
    [[ -x $lister ]] || lister=chexflash
    local -a ports=()
    while read -r name arrow device; do
        [[ -n $name ]] && ports+=("$name")
        [[ $arrow == '->' && -n $device ]] && ports+=("$device")
    done < <("$lister" --list-ports 2>/dev/null)
    mapfile -t COMPREPLY < <(compgen -W "${ports[*]}" -- "$cur")
    if ((${#COMPREPLY[@]} == 0)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}
complete -F _chexflash_gang chexflash-gang
