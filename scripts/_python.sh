# Sourced by the scripts: finds interpreters without relying on what is on PATH.
#   find_python 3.10   prints the path of a CPython 3.10, or nothing
find_python() {
    local want=$1 root cand
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root)
        for cand in "$root"/versions/"$want".*/bin/python"$want"; do
            [ -x "$cand" ] && { echo "$cand"; return; }
        done
    fi
    for cand in "$HOME"/.pyenv/versions/"$want".*/bin/python"$want"; do
        [ -x "$cand" ] && { echo "$cand"; return; }
    done
    command -v "python$want" 2>/dev/null || true
}

die() { echo "error: $*" >&2; exit 1; }
