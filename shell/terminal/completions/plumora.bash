# bash completion of plumora: the options, the output folder of --output, a
# few code pages for --codepage, and folders and MP3 files as the targets.
# Installed as share/bash-completion/completions/plumora.

_plumora()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options="--in-place --output= --copy-others --dry-run --verbose --quiet --keep-times --v24 --codepage= --help --version --"
    local option= word

    # "--output=DIR" reaches a completion as three words, "--output", "=" and DIR.
    if [[ $cur == = && ( $prev == --output || $prev == --codepage ) ]]; then
        option=$prev
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $prev == --output || $prev == --codepage ]]; then
        option=$prev
    fi

    case $option in
    --output)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --codepage)
        mapfile -t COMPREPLY < <(compgen -W "CP932 EUC-JP SHIFT_JIS UTF-8 GB18030 BIG5 ISO-8859-1" -- "$cur")
        return
        ;;
    esac

    local index
    for ((index = 1; index < COMP_CWORD; index++)); do
        [[ ${COMP_WORDS[index]} == -- ]] && break
    done
    if [[ $cur == -* ]] && ((index == COMP_CWORD)); then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        if [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
        return
    fi

    # The targets: folders, and files named .mp3 in any letter case.
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[mM][pP]3' -- "$cur")
}
complete -F _plumora plumora
