#!/bin/sh
# Prints the path of a Python >= 3.12 interpreter, or fails.
ok() { "$1" -c 'import sys; sys.exit(sys.version_info < (3, 12))' 2>/dev/null; }
for c in python3.13 python3.12 python3; do
    p=$(command -v "$c" 2>/dev/null) && ok "$p" && { echo "$p"; exit 0; }
done
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for v in 3.13 3.12; do
    for p in "$root"/versions/"$v"*/bin/python3; do
        [ -x "$p" ] && ok "$p" && { echo "$p"; exit 0; }
    done
done
echo "no Python >= 3.12 found (install python3.12 or newer)" >&2
exit 1
