# bash completion for chexflash.
# Installed as share/bash-completion/completions/chexflash; to try it from the
# source tree: source completion/chexflash.bash

_chexflash() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        -c)
            mapfile -t COMPREPLY < <(compgen -W 'write verify flood' -- "$cur")
            return 0
            ;;
        -s)
            mapfile -t COMPREPLY < <(compgen -W '9600 19200 38400 57600 115200' -- "$cur")
            return 0
            ;;
        -f)
            # chex files, and folders to look into
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -X '!*.chex' -- "$cur"; compgen -d -- "$cur")
            return 0
            ;;
        --log)
            # the file the run records are appended to
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
            ;;
        -p)
            # The ports the program finds ("NAME" or "NAME -> DEVICE" per line);
            # any other path (a simulated board's link) as a file name.
            local program=${1:-chexflash} name arrow device
            local -a ports=()
            while read -r name arrow device; do
                [[ -n $name ]] && ports+=("$name")
                [[ $arrow == '->' && -n $device ]] && ports+=("$device")
            done < <("$program" --list-ports 2>/dev/null)
            mapfile -t COMPREPLY < <(compgen -W "${ports[*]}" -- "$cur")
            if ((${#COMPREPLY[@]} == 0)); then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi
            return 0
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W '-c -f -p -s --log --help --version --list-ports' -- "$cur")
    return 0
}
complete -F _chexflash chexflash
