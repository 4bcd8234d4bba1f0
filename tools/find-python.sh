#!/bin/sh
# find-python.sh        prints the path of a Python >= 3.12 interpreter, or
#                       fails; PYTHON, when set (a name or a path), is the one
# find-python.sh --all  prints one interpreter for each supported version
#                       found (3.12, 3.13), newest first, one a line
version() { "$1" -c 'import sys; sys.exit(sys.version_info < (3, 12) or print(*sys.version_info[:2], sep="."))' 2>/dev/null; }
if [ -n "${PYTHON:-}" ] && [ "${1:-}" != --all ]; then
    p=$(command -v "$PYTHON" 2>/dev/null) && version "$p" >/dev/null && { echo "$p"; exit 0; }
    echo "PYTHON=$PYTHON is not a Python >= 3.12" >&2
    exit 1
fi
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
seen=""
for c in python3.13 python3.12 python3 "$root"/versions/3.13*/bin/python3 "$root"/versions/3.12*/bin/python3; do
    p=$(command -v "$c" 2>/dev/null) || continue
    v=$(version "$p") || continue
    case " $seen " in *" $v "*) continue ;; esac
    seen="$seen $v"
    echo "$p"
    [ "${1:-}" = --all ] || exit 0
done
[ -n "$seen" ] && exit 0
echo "no Python >= 3.12 found (install python3.12 or newer)" >&2
exit 1
